// A library named like libcups that has none of its functions, to make symbol lookup fail.
extern "C" int printserverFakeCups() { return 0; }

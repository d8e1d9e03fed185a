// The winspool procedures behind the Windows spooler, and a spooler over a table of them.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>

#include "printer/spooler.h"

namespace printer::winspool {

// DOC_INFO_1 as winspool defines it.
struct DocInfo1 {
  LPWSTR pDocName;
  LPWSTR pOutputFile;
  LPWSTR pDatatype;
};

// PRINTER_INFO_5 as winspool defines it.
struct PrinterInfo5 {
  LPWSTR pPrinterName;
  LPWSTR pPortName;
  DWORD Attributes;
  DWORD DeviceNotSelectedTimeout;
  DWORD TransmissionRetryTimeout;
};

// PRINTER_INFO_2 as winspool defines it.
struct PrinterInfo2 {
  LPWSTR pServerName;
  LPWSTR pPrinterName;
  LPWSTR pShareName;
  LPWSTR pPortName;
  LPWSTR pDriverName;
  LPWSTR pComment;
  LPWSTR pLocation;
  LPVOID pDevMode;
  LPWSTR pSepFile;
  LPWSTR pPrintProcessor;
  LPWSTR pDatatype;
  LPWSTR pParameters;
  LPVOID pSecurityDescriptor;
  DWORD Attributes;
  DWORD Priority;
  DWORD DefaultPriority;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD Status;
  DWORD cJobs;
  DWORD AveragePPM;
};

// JOB_INFO_1 as winspool defines it.
struct JobInfo1 {
  DWORD JobId;
  LPWSTR pPrinterName;
  LPWSTR pMachineName;
  LPWSTR pUserName;
  LPWSTR pDocument;
  LPWSTR pDatatype;
  LPWSTR pStatus;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD TotalPages;
  DWORD PagesPrinted;
  SYSTEMTIME Submitted;
};

// The procedures of winspool.drv that the spooler names. A null entry is a procedure that could
// not be found (a call through it fails with ERROR_PROC_NOT_FOUND).
struct Procedures {
  BOOL(WINAPI* GetDefaultPrinterW)(LPWSTR buffer, LPDWORD size) = nullptr;
  BOOL(WINAPI* ClosePrinter)(HANDLE printer) = nullptr;
  BOOL(WINAPI* OpenPrinterW)(LPWSTR name, LPHANDLE printer, LPVOID defaults) = nullptr;
  DWORD(WINAPI* StartDocPrinterW)(HANDLE printer, DWORD level, LPBYTE docInfo) = nullptr;
  BOOL(WINAPI* EndDocPrinter)(HANDLE printer) = nullptr;
  BOOL(WINAPI* WritePrinter)(HANDLE printer, LPVOID buffer, DWORD size, LPDWORD written) = nullptr;
  BOOL(WINAPI* StartPagePrinter)(HANDLE printer) = nullptr;
  BOOL(WINAPI* EndPagePrinter)(HANDLE printer) = nullptr;
  BOOL(WINAPI* EnumPrintersW)
  (DWORD flags, LPWSTR name, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
   LPDWORD returned) = nullptr;
  BOOL(WINAPI* GetPrinterW)
  (HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) = nullptr;
  BOOL(WINAPI* EnumJobsW)
  (HANDLE printer, DWORD first, DWORD count, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
   LPDWORD returned) = nullptr;
  BOOL(WINAPI* SetJobW)
  (HANDLE printer, DWORD job, DWORD level, LPBYTE info, DWORD command) = nullptr;
};

// A spooler that calls `procedures` (not owned; they must outlive it). SystemSpooler() is the
// one over winspool.drv; tests hand in recording fakes.
std::unique_ptr<Spooler> NewSpooler(const Procedures& procedures);

}  // namespace printer::winspool

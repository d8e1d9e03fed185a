// The pages' browser actions: the two label entries of the menu and the packing-slip test.
$(function () {
  // The EPL2 sample label (the stored sample-label-epl2.txt), filled in by the build.
  var sampleLabel = '@SAMPLE_LABEL_EPL2@';
  // "fldD" is the base64 form of "~WC": the printer prints its configuration label.
  var configLabel = 'fldD';

  function printerName() {
    return $('.printer_name').first().text();
  }

  // Says what was sent where; the printer name goes in as text, never as markup.
  function report(what) {
    $('#messages')
      .empty()
      .append(document.createTextNode(what + ': ['))
      .append($('<strong>').text(printerName()))
      .append(document.createTextNode(']'));
  }

  $('#printTestLabel').on('click', function (event) {
    event.preventDefault();
    $.post('/', { label: sampleLabel });
    report('Sent label to printer');
  });

  $('#printConfigLabel').on('click', function (event) {
    event.preventDefault();
    $.post('/', { label: configLabel });
    report('Sent config label to printer');
  });

  $('#print-packlist').on('click', function (event) {
    event.preventDefault();
    $.ajax({
      url: '/packlist',
      type: 'POST',
      data: $('#packlist-req').val(),
      contentType: 'application/json',
      dataType: 'json',
      success: function (data) {
        alert('data: ' + JSON.stringify(data));
      }
    });
  });

  $('[data-toggle="tooltip"]').tooltip();
});

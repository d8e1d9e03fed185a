// The pages' browser actions: the menu's two labels and the shutdown question, the status page
// (printers and recent jobs, refreshed on their own, with previews, reprint and cancel), the
// test page's label, preview and packing slip, the editor's wait for a restart and the log
// page. The pages allow no inline script: everything they run is here. Every print asks the
// server for its outcome and says in the page what became of each label.
$(function () {
  'use strict';

  // The EPL2 sample label (the stored sample-label-epl2.txt), filled in by the build.
  var sampleLabel = '@SAMPLE_LABEL_EPL2@';
  // "fldD" is the base64 form of "~WC": the printer prints its configuration label.
  var configLabel = 'fldD';
  // The media type that makes a print post answer with one record per label.
  var outcomeType = 'application/vnd.printserver.outcome+json';
  // A job in one of these states has ended and changes no more.
  var finalStates = { completed: true, failed: true, canceled: true, expired: true };

  function printerName() {
    return $('.printer_name').first().text();
  }

  // ---- Messages ----------------------------------------------------------------------------

  // Text and markup from parts: a string is text, {strong: s} bold text, {link: url, text: s} a
  // link, {code: s} code, {br: true} a line break. Nothing from a reply ever becomes markup.
  function appendParts(el, parts) {
    parts.forEach(function (part) {
      if (part === null || part === undefined) return;
      if (typeof part === 'string' || typeof part === 'number') {
        el.append(document.createTextNode(String(part)));
      } else if (part.strong !== undefined) {
        el.append($('<strong>').text(part.strong));
      } else if (part.link !== undefined) {
        el.append($('<a>').attr('href', part.link).text(part.text));
      } else if (part.code !== undefined) {
        el.append($('<code>').text(part.code));
      } else if (part.br) {
        el.append('<br>');
      }
    });
    return el;
  }

  // Puts one alert of `kind` (success, info, warning, danger) into `target`, replacing what was
  // there, and brings it into view.
  function show(target, kind, parts) {
    var box = appendParts($('<div class="alert" role="alert">').addClass('alert-' + kind), parts);
    var el = $(target).empty().append(box);
    var rect = el[0].getBoundingClientRect();
    if (rect.top < 0 || rect.bottom > window.innerHeight) el[0].scrollIntoView({ block: 'nearest' });
    return box;
  }

  function plural(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  // ---- Requests ------------------------------------------------------------------------------

  // A request to the server: resolves to {status, body (parsed JSON or null), text, login (the
  // session has ended)}; a network failure rejects.
  function request(url, init) {
    init = init || {};
    init.credentials = 'same-origin';
    init.headers = $.extend({ Accept: 'application/json' }, init.headers || {});
    return fetch(url, init).then(function (response) {
      return response.text().then(function (text) {
        var body = null;
        try {
          body = JSON.parse(text);
        } catch (e) {
          body = null;
        }
        var login = response.status === 401 ||
          (response.redirected && new URL(response.url).pathname === '/login');
        return { status: response.status, body: body, text: text, login: login };
      });
    });
  }

  // A print request that asks for the outcome.
  function printRequest(url, init) {
    init.headers = $.extend({ Accept: outcomeType }, init.headers || {});
    return request(url, init);
  }

  var loginParts = ['You are no longer logged in: ', { link: '/login', text: 'log in' },
    ' again, then try once more.'];

  // Why a reply that carries no records failed, in the server's words.
  function failureReason(reply) {
    if (reply.body && typeof reply.body.error === 'string') return reply.body.error;
    var text = (reply.text || '').trim();
    if (text && text.charAt(0) !== '<') return text;
    return 'the server answered ' + reply.status;
  }

  function networkParts(error) {
    return ['The print server did not answer (', String(error && error.message || error),
      '). Is it still running?'];
  }

  // ---- Outcomes ------------------------------------------------------------------------------

  var fieldNames = {
    file: 'The uploaded file', label: 'The label', 'label[]': 'A label', packlist: 'The packing slip',
    reprint: 'The reprint'
  };

  function jobText(ids) {
    ids = ids.filter(function (id) { return id !== null && id !== undefined && id !== ''; });
    if (ids.length === 0) return '';
    return ' (' + (ids.length === 1 ? 'job ' : 'jobs ') + ids.join(', ') + ')';
  }

  // What became of one label, or of several alike, as message parts.
  function labelParts(labels, prefix) {
    var first = labels[0];
    var n = labels.length;
    var ids = labels.map(function (l) { return l.job_id; });
    var printer = { strong: first.printer || printerName() };
    var parts = prefix ? [prefix + ': '] : [];
    if (!first.ok) {
      return parts.concat(['Not printed on ', printer, ': ', first.error || 'no reason given']);
    }
    switch (first.state) {
      case 'completed':
        return parts.concat(['Printed ' + plural(n, 'label', 'labels') + ' on ', printer, jobText(ids)]);
      case 'failed':
        return parts.concat(['Failed on ', printer, jobText(ids), ': ', first.error || 'no reason given']);
      case 'canceled':
        return parts.concat(['Canceled on ', printer, jobText(ids)]);
      case 'expired':
        return parts.concat(['Not printed in time on ', printer, jobText(ids), '; canceled']);
      default: {
        var sent = ['Sent ' + plural(n, 'label', 'labels') + ' to ', printer, jobText(ids)];
        if (first.journal_id === null || first.journal_id === undefined) return parts.concat(sent);
        return parts.concat(sent, first.following === false
          ? '; not printed yet after a minute (the status page goes on following it)'
          : '; waiting for the printer…');
      }
    }
  }

  // Labels with the same fate on the same printer are told together.
  function outcomeParts(labels) {
    var groups = [];
    labels.forEach(function (l) {
      var last = groups[groups.length - 1];
      if (last && last[0].ok === l.ok && last[0].state === l.state && last[0].printer === l.printer &&
          l.ok && last[0].field === l.field) {
        last.push(l);
      } else {
        groups.push([l]);
      }
    });
    var parts = [];
    groups.forEach(function (group, i) {
      if (i > 0) parts.push({ br: true });
      var prefix = groups.length > 1 ? (fieldNames[group[0].field] || group[0].field) : '';
      parts = parts.concat(labelParts(group, prefix));
    });
    return parts;
  }

  function outcomeKind(labels) {
    if (labels.some(function (l) { return !l.ok || l.state === 'failed' || l.state === 'expired'; })) {
      return 'danger';
    }
    if (labels.every(function (l) { return l.state === 'completed'; })) return 'success';
    if (labels.some(function (l) { return l.state === 'canceled'; })) return 'warning';
    return 'info';
  }

  // Shows a print reply in `target` and follows its labels through the job journal until each
  // has ended (or for a minute), updating the message as they do. `extra` parts come after.
  function showOutcome(target, reply, extra) {
    extra = extra || [];
    if (reply.login) {
      show(target, 'danger', loginParts);
      return;
    }
    var labels = reply.body && Array.isArray(reply.body.labels) ? reply.body.labels : null;
    if (!labels) {
      show(target, 'danger', ['Not printed: ', failureReason(reply)].concat(extra));
      return;
    }
    if (labels.length === 0) {
      show(target, 'warning', ['Nothing was printed: the request held no label.'].concat(extra));
      return;
    }
    var repeated = reply.body.repeated ? ['Not printed again: the same request was printed at ' +
      (reply.body.first_at || 'an earlier time') + '. ', { br: true }] : [];
    var render = function () {
      show(target, outcomeKind(labels), repeated.concat(outcomeParts(labels), extra));
    };
    render();
    followLabels(labels, render);
  }

  // Asks the journal about each label still on its way until it has ended; calls `changed`
  // after every change. Gives up after a minute (the status page goes on following).
  function followLabels(labels, changed) {
    var waiting = labels.filter(function (l) {
      return l.ok && l.journal_id !== null && l.journal_id !== undefined && !finalStates[l.state];
    });
    if (waiting.length === 0) return;
    var end = Date.now() + 60000;
    var step = function () {
      var open = waiting.filter(function (l) { return !finalStates[l.state]; });
      if (open.length === 0) return;
      if (Date.now() > end) {
        open.forEach(function (l) { l.following = false; });
        changed();
        return;
      }
      Promise.all(open.map(function (l) {
        return request('/jobs/' + encodeURIComponent(l.journal_id)).then(function (reply) {
          if (reply.status !== 200 || !reply.body || !reply.body.state) return false;
          var moved = reply.body.state !== l.state;
          l.state = reply.body.state;
          if (reply.body.error) l.error = reply.body.error;
          return moved;
        }, function () { return false; });
      })).then(function (moved) {
        if (moved.some(Boolean)) changed();
        setTimeout(step, 1000);
      });
    };
    setTimeout(step, 500);
  }

  // ---- The menu ------------------------------------------------------------------------------

  // Closes the menu after a choice: on a phone the open menu would cover the message.
  function closeMenu() {
    var collapse = $('#navbarMenu');
    if (collapse.hasClass('in')) collapse.collapse('hide');
  }

  function printFromMenu(label, what) {
    closeMenu();
    show('#messages', 'info', ['Sending ' + what + ' to ', { strong: printerName() }, '…']);
    printRequest('/', { method: 'POST', body: new URLSearchParams({ label: label }) })
      .then(function (reply) {
        showOutcome('#messages', reply);
      }, function (error) {
        show('#messages', 'danger', networkParts(error));
      });
  }

  $('#printTestLabel').on('click', function (event) {
    event.preventDefault();
    printFromMenu(sampleLabel, 'the test label');
  });

  $('#printConfigLabel').on('click', function (event) {
    event.preventDefault();
    printFromMenu(configLabel, 'the configuration label');
  });

  $('#shutdown').on('click', function (event) {
    if (!window.confirm('Stop the print server? Nothing prints until it is started again.')) {
      event.preventDefault();
    }
  });

  // ---- Previews ------------------------------------------------------------------------------

  // The ZPL renderer (a WebAssembly program of several megabytes) is fetched the first time a
  // preview needs it, never with the page.
  var renderer = null;
  var rendererQueue = Promise.resolve();
  var rendererWaiting = [];

  function loadRenderer() {
    if (!renderer) {
      renderer = new Promise(function (resolve, reject) {
        var script = document.createElement('script');
        script.src = 'static/zpl-renderer.js';
        script.async = true;
        script.onload = function () {
          if (!window.zpljs || !window.zpljs.ready) {
            reject(new Error('the ZPL renderer did not start'));
            return;
          }
          window.zpljs.ready.then(function (loaded) { resolve(loaded.api); }, reject);
        };
        script.onerror = function () { reject(new Error('the ZPL renderer could not be loaded')); };
        document.head.appendChild(script);
      });
      renderer.then(function () {
        var waiting = rendererWaiting;
        rendererWaiting = [];
        waiting.forEach(function (fn) { fn(); });
      }, function () {
        renderer = null; // the next preview tries again
      });
    }
    return renderer;
  }

  var dotsPerMm = { 203: 8, 300: 12, 600: 24 };

  // The label's size in dots as the ZPL sets it (^PW width, ^LL length), else 4 x 6 inches.
  function zplSize(text, dpi) {
    var width = /\^PW(\d+)/.exec(text);
    var length = /\^LL(\d+)/.exec(text);
    return {
      width: width ? Number(width[1]) : Math.round(4 * dpi),
      height: length ? Number(length[1]) : Math.round(6 * dpi)
    };
  }

  // PNG pictures (base64) of the labels in a ZPL text, drawn one render at a time.
  function renderZpl(text, dpi) {
    var dpmm = dotsPerMm[dpi] || dpi / 25.4;
    var size = zplSize(text, dpi);
    return loadRenderer().then(function (api) {
      var run = rendererQueue.then(function () {
        return api.zplToBase64MultipleAsync(text, size.width / dpmm, size.height / dpmm, dpmm);
      });
      rendererQueue = run.catch(function () {});
      return run;
    }).then(function (pngs) {
      return pngs.map(function (png) { return { png: png, width: size.width, height: size.height, dpi: dpi }; });
    });
  }

  function inches(dots, dpi) {
    return (dots / dpi).toFixed(2).replace(/\.?0+$/, '');
  }

  function sizeText(image) {
    return inches(image.width, image.dpi) + ' × ' + inches(image.height, image.dpi) + ' in at ' +
      image.dpi + ' dpi (' + image.width + ' × ' + image.height + ' dots)';
  }

  function figure(image, caption) {
    var fig = $('<figure class="preview-label">');
    $('<img>').attr({ src: 'data:image/png;base64,' + image.png, alt: 'Preview: ' + caption,
      'data-dpi': image.dpi }).appendTo(fig);
    $('<figcaption>').text(caption).appendTo(fig);
    return fig;
  }

  var languageNames = { zpl: 'ZPL', epl: 'EPL2', dpl: 'DPL', other: 'this printer language' };
  var thumbNames = { zpl: 'ZPL', epl: 'EPL2', dpl: 'DPL' };

  // Draws the preview records of /preview (or of a job's preview) into `container`; raw ZPL is
  // drawn here at `dpi`. Resolves once everything is drawn.
  function drawPreview(container, labels, dpi) {
    container.empty();
    var many = labels.length > 1;
    return Promise.all(labels.map(function (label) {
      var box = $('<div class="preview-record">').appendTo(container);
      var name = many ? (fieldNames[label.field] || label.field) + ': ' : '';
      if (!label.ok) {
        appendParts($('<div class="alert alert-danger">'), [name, 'Cannot be previewed: ',
          label.error || 'no reason given']).appendTo(box);
        return null;
      }
      var images = Array.isArray(label.images) ? label.images : [];
      if (images.length > 0) {
        images.forEach(function (image, i) {
          var page = images.length > 1 ? 'Page ' + (i + 1) + ': ' : '';
          box.append(figure(image, name + page + sizeText(image)));
        });
        return null;
      }
      if (label.language === 'zpl' && label.text) {
        var note = appendParts($('<p class="status-note">'), [name, 'Drawing the ZPL…']).appendTo(box);
        return renderZpl(label.text, dpi).then(function (drawn) {
          note.remove();
          drawn.forEach(function (image, i) {
            var page = drawn.length > 1 ? 'Label ' + (i + 1) + ': ' : '';
            box.append(figure(image, name + page + sizeText(image)));
          });
        }, function (error) {
          note.text(name + 'The ZPL cannot be drawn: ' + (error && error.message || error));
        });
      }
      appendParts($('<p class="status-note">'), [name, 'No picture of ' +
        (languageNames[label.language] || 'this label') +
        ' here: it goes to the printer exactly as it is.']).appendTo(box);
      return null;
    }));
  }

  // ---- The test page -------------------------------------------------------------------------

  var labelForm = $('#testLabelForm');

  function formHasLabel(form) {
    var file = form.find('#file')[0];
    return $.trim(form.find('#label').val()) !== '' || (file && file.files && file.files.length > 0);
  }

  labelForm.on('submit', function (event) {
    event.preventDefault();
    if (!formHasLabel(labelForm)) {
      show('#labelResult', 'warning', ['Paste a label or choose a file first.']);
      return;
    }
    show('#labelResult', 'info', ['Printing…']);
    printRequest('/', { method: 'POST', body: new FormData(labelForm[0]) }).then(function (reply) {
      showOutcome('#labelResult', reply);
    }, function (error) {
      show('#labelResult', 'danger', networkParts(error));
    });
  });

  $('#preview-label').on('click', function (event) {
    event.preventDefault();
    if (!formHasLabel(labelForm)) {
      show('#labelResult', 'warning', ['Paste a label or choose a file first.']);
      return;
    }
    var dpi = Number($('#dpi').val()) || 203;
    var section = $('#labelPreview');
    $('#labelResult').empty();
    $('#previewNote').text('Making the preview…');
    $('#preview').empty();
    section.prop('hidden', false);
    request('/preview', { method: 'POST', body: new FormData(labelForm[0]) }).then(function (reply) {
      if (reply.login) {
        section.prop('hidden', true);
        show('#labelResult', 'danger', loginParts);
        return null;
      }
      // 422 still carries a record per label, those that cannot be previewed with their reason.
      if (!reply.body || !Array.isArray(reply.body.labels)) {
        section.prop('hidden', true);
        show('#labelResult', 'danger', ['No preview: ', failureReason(reply)]);
        return null;
      }
      $('#previewNote').text('Nothing is printed for a preview; the border marks the label\'s edge.');
      return drawPreview($('#preview'), reply.body.labels, dpi);
    }, function (error) {
      section.prop('hidden', true);
      show('#labelResult', 'danger', networkParts(error));
    });
  });

  // The slip is sent by its button alone, never by the form itself.
  $('#packlistForm').on('submit', function (event) {
    event.preventDefault();
  });

  $('#print-packlist').on('click', function (event) {
    event.preventDefault();
    var text = $('#packlist-req').val();
    try {
      JSON.parse(text);
    } catch (error) {
      show('#packlistResult', 'danger', ['This is not JSON the server can read, so nothing was sent: ',
        error.message]);
      return;
    }
    show('#packlistResult', 'info', ['Printing the packing slip…']);
    printRequest('/packlist', { method: 'POST', body: text, headers: { 'Content-Type': 'application/json' } })
      .then(function (reply) {
        var complaint = reply.body && reply.body.Status === 'Error' && reply.body.Message
          ? [{ br: true }, 'The server read the slip with a complaint: ', reply.body.Message] : [];
        showOutcome('#packlistResult', reply, complaint);
      }, function (error) {
        show('#packlistResult', 'danger', networkParts(error));
      });
  });

  // ---- The status page -----------------------------------------------------------------------

  // Runs `task` (which returns a promise) now and then every `ms` while the page is shown.
  function every(ms, task) {
    var timer = null;
    var run = function () {
      clearTimeout(timer);
      timer = null;
      if (document.hidden) return;
      Promise.resolve().then(task).catch(function () {}).then(function () {
        if (timer === null) timer = setTimeout(run, ms);
      });
    };
    document.addEventListener('visibilitychange', function () {
      if (!document.hidden) run();
    });
    run();
    return run;
  }

  function updatedNow(el) {
    $(el).text('updated ' + new Date().toLocaleTimeString());
  }

  function tag(kind, text, cls) {
    return $('<span class="label">').addClass('label-' + kind).addClass(cls || '').text(text);
  }

  function messageRow(table, columns, kind, parts) {
    var cell = $('<td>').attr('colspan', columns);
    appendParts(kind ? $('<div class="alert">').addClass('alert-' + kind) : $('<span class="status-note">'),
      parts).appendTo(cell);
    $(table).find('tbody').empty().append($('<tr>').append(cell));
  }

  var printerStates = {
    idle: ['Ready', 'success'], printing: ['Printing', 'primary'], stopped: ['Stopped', 'danger'],
    unknown: ['Unknown', 'default']
  };
  var printerFlags = [
    ['paper_out', 'Paper out'], ['ribbon_out', 'Ribbon out'], ['head_open', 'Head open'],
    ['paused', 'Paused at the printer'], ['buffer_full', 'Buffer full'],
    ['under_temperature', 'Head too cold'], ['over_temperature', 'Head too hot'],
    ['corrupt_ram', 'Memory corrupt']
  ];

  function printerRow(p) {
    var row = $('<tr>').attr({ 'data-printer': p.name, 'data-state': p.state });
    var name = $('<td data-label="Printer">').append($('<strong class="printer-name">').text(p.name));
    if (p['default']) name.append(' ').append(tag('info', 'default', 'default-mark'));
    var state = printerStates[p.state] || [p.state, 'default'];
    var stateCell = $('<td data-label="State">').append(tag(state[1], state[0], 'printer-state'));
    var details = $('<td class="status-note" data-label="Details">');
    var lines = [];
    if (p.state === 'stopped') {
      lines.push(['The queue is stopped', p.message ? ': ' + p.message : '',
        '. Jobs wait until it is resumed.']);
    } else if (p.message) {
      lines.push(['Spooler: ', p.message]);
    }
    var status = p.printer_status;
    if (status) {
      printerFlags.forEach(function (flag) {
        if (status[flag[0]]) stateCell.append(tag('danger', flag[1], 'printer-problem').attr('data-flag', flag[0]));
      });
      if (status.labels_remaining > 0) lines.push([plural(status.labels_remaining, 'label', 'labels') + ' still to print']);
    }
    if (p.accepting_jobs === false) stateCell.append(tag('warning', 'Not taking jobs', 'printer-problem'));
    var reasons = (p.reasons || []).filter(function (r) { return r && r !== 'none'; });
    if (reasons.length) lines.push(['Reasons: ', reasons.join(', ')]);
    if (typeof p.jobs === 'number' && p.jobs > 0) lines.push([plural(p.jobs, 'job', 'jobs') + ' in the queue']);
    if (p.printer_status_error) lines.push(['No answer from the printer itself: ', p.printer_status_error]);
    if (p.device) lines.push([{ code: p.device }]);
    lines.forEach(function (line, i) {
      if (i > 0) details.append('<br>');
      appendParts(details, line);
    });
    return row.append(name, stateCell, details);
  }

  function refreshPrinters() {
    return request('/printers/status').then(function (reply) {
      if (reply.login) {
        messageRow('#printerTable', 3, 'danger', loginParts);
        return;
      }
      if (reply.status !== 200 || !reply.body || !Array.isArray(reply.body.printers)) {
        messageRow('#printerTable', 3, 'danger', ['The spooler cannot be asked: ', failureReason(reply)]);
        return;
      }
      var printers = reply.body.printers;
      if (printers.length === 0) {
        messageRow('#printerTable', 3, 'warning', ['No printer is installed. Add the label printer to the ' +
          'system\'s print spooler (with CUPS as a raw queue: ', { code: 'lpadmin -p NAME -E -v URI -m raw' }, ').']);
      } else {
        $('#printerTable tbody').empty().append(printers.map(printerRow));
      }
      updatedNow('#printersUpdated');
    }, function (error) {
      messageRow('#printerTable', 3, 'danger', networkParts(error));
    });
  }

  var sourceNames = {
    post: 'A program or shop', page: 'These pages', packlist: 'Packing slip', queue: 'Queue',
    heartbeat: 'Heartbeat', reprint: 'Reprint'
  };
  var roadNames = { raw: 'Printer language', image: 'Picture', document: 'Document' };
  var jobStates = {
    queued: 'info', sent: 'info', completed: 'success', failed: 'danger', canceled: 'default',
    expired: 'warning'
  };

  function timeText(ms) {
    var at = new Date(ms);
    var today = new Date().toDateString() === at.toDateString();
    return today ? at.toLocaleTimeString() : at.toLocaleString();
  }

  // Job previews, kept by journal id: {el, labels, zpl (drawn yet?)}. A job's bytes never
  // change, so each is asked for once.
  var previews = {};
  var previewQueue = [];
  var previewBusy = false;

  function thumbFrom(entry) {
    var el = entry.el.empty();
    var label = entry.labels && entry.labels[0];
    var image = label && label.images && label.images[0];
    if (entry.error) {
      el.prop('disabled', true).attr('title', entry.error).append($('<span class="thumb-text">').text('—'));
    } else if (image) {
      el.append($('<img alt="">').attr('src', 'data:image/png;base64,' + image.png));
    } else if (label && label.language === 'zpl' && entry.drawn) {
      el.append($('<img alt="">').attr('src', 'data:image/png;base64,' + entry.drawn.png));
    } else {
      el.append($('<span class="thumb-text">').text(label ? thumbNames[label.language] || 'raw' : '…'));
    }
  }

  // Draws the ZPL thumbnails once the renderer is there (a preview opened it).
  function drawZplThumb(entry) {
    var label = entry.labels && entry.labels[0];
    if (!label || label.language !== 'zpl' || !label.text || entry.drawn) return;
    renderZpl(label.text, 203).then(function (drawn) {
      entry.drawn = drawn[0];
      thumbFrom(entry);
    }, function () {});
  }

  function nextPreview() {
    if (previewBusy || previewQueue.length === 0) return;
    previewBusy = true;
    var entry = previewQueue.shift();
    request('/jobs/' + encodeURIComponent(entry.id) + '/preview').then(function (reply) {
      if (reply.status === 200 && reply.body && Array.isArray(reply.body.labels)) {
        entry.labels = reply.body.labels;
      } else {
        entry.error = reply.status === 410 ? 'The label\'s bytes are no longer kept' : failureReason(reply);
      }
    }, function (error) {
      entry.error = String(error && error.message || error);
    }).then(function () {
      thumbFrom(entry);
      if (renderer) drawZplThumb(entry);
      else rendererWaiting.push(function () { drawZplThumb(entry); });
      previewBusy = false;
      nextPreview();
    });
  }

  function thumbCell(job) {
    var cell = $('<td data-label="Preview">');
    if (!job.content_kept) {
      return cell.append($('<span class="status-note">').text('not kept').attr('title', job.content_note || null));
    }
    var entry = previews[job.id];
    if (!entry) {
      entry = previews[job.id] = {
        id: job.id,
        el: $('<button type="button" class="thumb">').attr({ 'data-job': job.id, title: 'Preview of job ' + job.id })
      };
      thumbFrom(entry);
      previewQueue.push(entry);
      nextPreview();
    }
    return cell.append(entry.el);
  }

  function jobRow(job) {
    var row = $('<tr>').attr({ 'data-job': job.id, 'data-state': job.state });
    var time = $('<td data-label="Time">').attr('title', new Date(job.created).toISOString())
      .append($('<span class="job-id">').text('#' + job.id)).append(' ')
      .append($('<span class="job-time">').text(timeText(job.created)));
    var from = $('<td data-label="From">').text(sourceNames[job.source] || job.source);
    // Where it came from: the reprinted job, another site that sent it, or the queue it was read
    // from.
    var site = job.origin && job.origin !== window.location.origin ? job.origin : '';
    var more = job.source === 'reprint' && job.reprint_of ? 'of #' + job.reprint_of
      : site || (job.source === 'queue' ? job.detail : '');
    if (more) from.append('<br>').append($('<span class="status-note">').text(more));
    var state = $('<td data-label="State">').append(tag(jobStates[job.state] || 'default', job.state, 'job-state'));
    if (job.error) state.append('<br>').append($('<span class="job-error">').text(job.error));
    var actions = $('<td class="job-actions" data-label="Actions">');
    if (job.content_kept) {
      actions.append($('<button type="button" class="btn btn-default btn-xs reprint">')
        .attr('data-job', job.id).text('Reprint'));
    }
    if (job.state === 'queued' || job.state === 'sent') {
      actions.append($('<button type="button" class="btn btn-default btn-xs cancel-job">')
        .attr('data-job', job.id).text('Cancel'));
    }
    return row.append(time, from, $('<td data-label="Printer">').text(job.printer),
      $('<td data-label="Kind">').text(roadNames[job.road] || job.road || '—'), state, thumbCell(job), actions);
  }

  var lastJobs = null;

  function refreshJobs() {
    return request('/jobs?limit=15').then(function (reply) {
      if (reply.login) {
        messageRow('#jobTable', 7, 'danger', loginParts);
        return;
      }
      if (reply.status === 503) {
        messageRow('#jobTable', 7, null, ['The job journal is off ("journal": false in the configuration), ' +
          'so no jobs are kept.']);
        return;
      }
      if (reply.status !== 200 || !reply.body || !Array.isArray(reply.body.jobs)) {
        messageRow('#jobTable', 7, 'danger', ['The job journal cannot be read: ', failureReason(reply)]);
        return;
      }
      updatedNow('#jobsUpdated');
      // Rebuilt only when something changed, so a button keeps its focus between refreshes.
      if (reply.text === lastJobs) return;
      lastJobs = reply.text;
      var jobs = reply.body.jobs;
      if (jobs.length === 0) {
        messageRow('#jobTable', 7, null, ['No labels printed yet.']);
        return;
      }
      var focused = document.activeElement;
      var focusKey = focused && $(focused).attr('data-job') ? [focused.className, $(focused).attr('data-job')] : null;
      $('#jobTable tbody').empty().append(jobs.map(jobRow));
      if (focusKey) {
        $('#jobTable [data-job="' + focusKey[1] + '"]').filter(function () {
          return this.className === focusKey[0];
        }).first().trigger('focus');
      }
    }, function (error) {
      messageRow('#jobTable', 7, 'danger', networkParts(error));
    });
  }

  var refreshJobsNow = null;

  function openJobPreview(id) {
    var entry = previews[id];
    var dialog = $('#previewDialog');
    $('#previewTitle').text('Preview of job #' + id);
    var container = $('#preview').empty();
    dialog.modal('show');
    if (!entry || (!entry.labels && !entry.error)) {
      container.append($('<p class="status-note">').text('The preview is still being fetched; try again in a moment.'));
      return;
    }
    if (entry.error) {
      container.append($('<p class="status-note">').text(entry.error));
      return;
    }
    drawPreview(container, entry.labels, 203);
  }

  if ($('#printerTable').length) {
    every(5000, refreshPrinters);
    refreshJobsNow = every(3000, refreshJobs);

    $('#jobTable').on('click', '.thumb', function () {
      openJobPreview($(this).attr('data-job'));
    });

    $('#jobTable').on('click', '.reprint', function () {
      var id = $(this).attr('data-job');
      show('#messages', 'info', ['Reprinting job #' + id + '…']);
      printRequest('/jobs/' + encodeURIComponent(id) + '/reprint', { method: 'POST' }).then(function (reply) {
        showOutcome('#messages', reply);
        refreshJobsNow();
      }, function (error) {
        show('#messages', 'danger', networkParts(error));
      });
    });

    $('#jobTable').on('click', '.cancel-job', function () {
      var id = $(this).attr('data-job');
      request('/jobs/' + encodeURIComponent(id) + '/cancel', { method: 'POST' }).then(function (reply) {
        if (reply.login) {
          show('#messages', 'danger', loginParts);
        } else if (reply.status === 200 && reply.body) {
          show('#messages', 'warning', ['Canceled job #' + id + ' on ', { strong: reply.body.printer }, '.']);
        } else {
          show('#messages', 'danger', ['Job #' + id + ' was not canceled: ', failureReason(reply)]);
        }
        refreshJobsNow();
      }, function (error) {
        show('#messages', 'danger', networkParts(error));
      });
    });
  }

  // ---- The configuration editor --------------------------------------------------------------

  // After "Save and restart": asks the new run for /info until it answers, then opens the
  // editor there. A new port or host in the configuration means another address, which the
  // server named in the page.
  var restartStatus = document.getElementById('restartStatus');
  if (restartStatus) {
    var restartAddress = restartStatus.getAttribute('data-address');
    var giveUp = Date.now() + 120000;
    var askNewRun = function () {
      fetch(restartAddress + '/info', { cache: 'no-store' }).then(function (reply) {
        if (reply.ok) {
          window.location.href = restartAddress + '/config';
        } else {
          retryNewRun();
        }
      }, retryNewRun);
    };
    var retryNewRun = function () {
      if (Date.now() < giveUp) {
        window.setTimeout(askNewRun, 500);
        return;
      }
      restartStatus.textContent = 'The server has not answered at ' + restartAddress + ' for two minutes. ' +
        'It may have moved to another port (its log, log.log, says where), or not have started.';
    };
    // Not before this run has ended, or it would answer in the new one's stead.
    window.setTimeout(askNewRun, Number(restartStatus.getAttribute('data-wait')) || 2000);
  }

  // ---- The log page --------------------------------------------------------------------------

  var logLines = document.getElementById('logLines');
  if (logLines) logLines.scrollTop = logLines.scrollHeight;

  $('[data-toggle="tooltip"], [rel="tooltip"]').tooltip();
});

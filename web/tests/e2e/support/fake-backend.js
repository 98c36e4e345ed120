// Stands in for the shell's WebKit message handler: takes postMessage(text)
// and answers through window.__vantorBridge.deliver(text), on the page's own
// timers so the page clock drives it. Reads window.__fakeConfig; records every
// call in window.__fake.calls. Plain script: it is injected as it stands.
(function () {
  var config = window.__fakeConfig || {};
  var calls = [];
  var releases = {};
  var nextListener = 1;
  var maximized = !!config.maximized;
  var granted = [
    'plugin:event|listen',
    'plugin:event|unlisten',
    'plugin:window|start_dragging',
    'plugin:window|set_fullscreen',
    'plugin:window|is_maximized',
    'plugin:window|unmaximize',
    'plugin:window|set_size',
    'plugin:window|center',
  ];
  var commands = [
    'development_cache_scan', 'cancel_development_cache_scan', 'full_disk_access_status', 'disk_overview',
    'scheduled_scan_history', 'reclaim_apply', 'cancel_cleanup', 'config_read', 'config_update', 'pick_path',
    'open_external_url', 'open_path', 'restore_list', 'restore_apply', 'restore_delete', 'update_check',
    'update_install', 'update_restart',
  ];

  function defaultAnswer(m) {
    var args = m.args || {};
    if (m.cmd.indexOf('plugin:') === 0) {
      if (granted.indexOf(m.cmd) < 0) return { error: 'Command ' + m.cmd + ' not allowed by ACL' };
      if (m.cmd.indexOf('plugin:window|') === 0) {
        if (args.label !== 'main') return { error: 'Command ' + m.cmd + ' not allowed by ACL' };
        if (m.cmd === 'plugin:window|set_fullscreen' && typeof args.value !== 'boolean') return { error: 'missing key value' };
        if (m.cmd === 'plugin:window|set_size' && typeof args.width !== 'number') return { error: 'missing key width' };
        if (m.cmd === 'plugin:window|set_size' && typeof args.height !== 'number') return { error: 'missing key height' };
        if (m.cmd === 'plugin:window|is_maximized') return { value: maximized };
        if (m.cmd === 'plugin:window|unmaximize') maximized = false;
        return { value: null };
      }
      if (m.cmd === 'plugin:event|listen') return { value: nextListener++ };
      return { value: null };
    }
    if (commands.indexOf(m.cmd) < 0) return { error: 'Command ' + m.cmd + ' not found' };
    if (m.cmd === 'config_read') return { value: config.settings };
    if (m.cmd === 'disk_overview') {
      var gib = 1073741824;
      return { value: { total_bytes: 500 * gib, available_bytes: 200 * gib, used_bytes: 300 * gib, used_percent: 60 } };
    }
    if (m.cmd === 'full_disk_access_status') return { value: { status: 'granted', granted: true } };
    return { value: null };
  }

  function deliver(message) {
    if (window.__vantorBridge) window.__vantorBridge.deliver(JSON.stringify(message));
  }

  function answer(m) {
    var a = (config.answers && config.answers[m.cmd]) || defaultAnswer(m);
    function send() {
      deliver(a.error !== undefined ? { id: m.id, ok: false, error: a.error } : { id: m.id, ok: true, value: a.value === undefined ? null : a.value });
    }
    function go() {
      setTimeout(send, a.delayMs || 0);
    }
    if (a.held) (releases[m.cmd] = releases[m.cmd] || []).push(go);
    else go();
  }

  window.webkit = {
    messageHandlers: {
      vantor: {
        postMessage: function (text) {
          var m = JSON.parse(text);
          calls.push({ cmd: m.cmd, args: m.args, at: Date.now() });
          answer(m);
        },
      },
    },
  };
  window.__fake = {
    calls: calls,
    release: function (cmd) {
      (releases[cmd] || []).forEach(function (go) {
        go();
      });
      delete releases[cmd];
    },
    emit: function (event, payload) {
      deliver({ event: event, payload: payload });
    },
  };
})();

// Stands in for the shell's WebKit message handler: takes postMessage(text)
// and answers through window.__vantorBridge.deliver(text). Every delay runs on
// the page's own timers, looked up at each use, so page.clock drives it. Reads
// window.__fakeConfig; window.__fake is its handle for tests. Plain script:
// it is injected as it stands.
(function () {
  var config = window.__fakeConfig || {};
  var answers = {};
  Object.keys(config.answers || {}).forEach(function (cmd) {
    answers[cmd] = config.answers[cmd];
  });
  var calls = [];
  var subscriptions = [];
  var held = {};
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
    'development_cache_scan',
    'cancel_development_cache_scan',
    'full_disk_access_status',
    'disk_overview',
    'home_folder',
    'scheduled_scan_history',
    'reclaim_apply',
    'cancel_cleanup',
    'config_read',
    'config_update',
    'pick_path',
    'open_external_url',
    'open_path',
    'restore_list',
    'restore_apply',
    'restore_delete',
    'update_check',
    'update_install',
    'update_restart',
  ];
  var gib = 1073741824;
  // The settings as stored: config_read answers them, config_update replaces them.
  var settings = config.settings;
  // config_read and config_update run one at a time in arrival order, as on
  // the command layer's own worker: a held one holds all later ones.
  var settingsQueue = [];
  var settingsBusy = false;
  var settingsKeys = [
    'theme_mode',
    'locale_mode',
    'macos_menu_bar_enabled',
    'project_roots',
    'exclude_paths',
    'exclude_patterns',
    'allowed_privacy_scoped_dirs',
    'enabled_development_categories',
    'ai_tool_rules',
    'scan_parallelism',
    'custom_rules_file',
    'disk_monitor_enabled',
    'disk_monitor_interval_seconds',
    'disk_monitor_threshold_percent',
    'auto_update_enabled',
    'scheduled_scan_enabled',
    'scheduled_scan_interval_seconds',
    'scheduled_scan_notify_on_result',
    'default_select_caution_items',
  ];

  function badArg(cmd, key, reason) {
    return { error: 'invalid args `' + key + '` for command `' + cmd.slice(cmd.indexOf('|') + 1) + '`: ' + reason };
  }

  function missing(cmd, args, keys) {
    for (var i = 0; i < keys.length; i++) {
      var key = keys[i][0];
      if (typeof args[key] !== keys[i][1]) return badArg(cmd, key, 'missing required key ' + key);
    }
    return null;
  }

  function windowAnswer(cmd, args) {
    if (args.label !== 'main') return badArg(cmd, 'label', 'expected "main"');
    var op = cmd.slice('plugin:window|'.length);
    var bad = null;
    if (op === 'set_fullscreen') bad = missing(cmd, args, [['value', 'boolean']]);
    if (op === 'set_size')
      bad = missing(cmd, args, [
        ['width', 'number'],
        ['height', 'number'],
      ]);
    if (bad) return bad;
    if (op === 'is_maximized') return { value: maximized };
    if (op === 'unmaximize') maximized = false;
    return { value: null };
  }

  function defaultAnswer(cmd, args) {
    if (cmd.indexOf('plugin:') === 0) {
      if (granted.indexOf(cmd) < 0) return { error: 'Command ' + cmd + ' not allowed by ACL' };
      if (cmd.indexOf('plugin:window|') === 0) return windowAnswer(cmd, args);
      if (cmd === 'plugin:event|listen') {
        var noEvent = missing(cmd, args, [['event', 'string']]);
        if (noEvent) return noEvent;
        var id = nextListener++;
        subscriptions.push({ op: 'listen', event: args.event, id: id, at: Date.now() });
        return { value: id };
      }
      var bad = missing(cmd, args, [
        ['event', 'string'],
        ['id', 'number'],
      ]);
      if (bad) return bad;
      subscriptions.push({ op: 'unlisten', event: args.event, id: args.id, at: Date.now() });
      return { value: null };
    }
    if (commands.indexOf(cmd) < 0) return { error: 'Command ' + cmd + ' not found' };
    if (cmd === 'config_read') {
      var read = copy(settings);
      read.allowed_privacy_scoped_dirs = normalizedScopes(read.allowed_privacy_scoped_dirs);
      return { value: read };
    }
    if (cmd === 'config_update') return updateSettings(args.request);
    if (cmd === 'disk_overview') {
      return { value: { total_bytes: 500 * gib, available_bytes: 200 * gib, used_bytes: 300 * gib, used_percent: 60 } };
    }
    if (cmd === 'full_disk_access_status') return { value: { status: 'granted', granted: true, platform: 'linux' } };
    // home_folder among them: null names no home, unless a test scripts one.
    return { value: null };
  }

  // Trimmed, known scopes only, each once, in the order of first occurrence.
  function normalizedScopes(list) {
    var known = ['desktop', 'documents', 'downloads', 'photos', 'media'];
    var out = [];
    (list || []).forEach(function (entry) {
      var scope = String(entry).trim();
      if (known.indexOf(scope) >= 0 && out.indexOf(scope) < 0) out.push(scope);
    });
    return out;
  }

  function copy(value) {
    return JSON.parse(JSON.stringify(value));
  }

  // The command's checks in its order; the first failure stores nothing.
  function updateSettings(request) {
    if (!request || typeof request !== 'object') return badArg('config_update', 'request', 'missing required key request');
    for (var i = 0; i < settingsKeys.length; i++) {
      var key = settingsKeys[i];
      if (!(key in request) && key !== 'custom_rules_file') return { error: 'missing field `' + key + '`' };
    }
    if (['system', 'light', 'dark'].indexOf(request.theme_mode) < 0) return { error: 'theme mode must be system, light, or dark' };
    if (['system', 'en-US', 'zh-CN'].indexOf(request.locale_mode) < 0) return { error: 'locale mode must be system, en-US, or zh-CN' };
    if (request.scan_parallelism === 0) return { error: 'scan parallelism must be greater than 0' };
    if (request.disk_monitor_interval_seconds === 0) return { error: 'disk monitor interval must be greater than 0 seconds' };
    if (request.disk_monitor_threshold_percent > 100) return { error: 'disk monitor threshold must be between 0 and 100' };
    if (request.scheduled_scan_interval_seconds === 0) return { error: 'scheduled scan interval must be greater than 0 seconds' };
    if (!request.project_roots || request.project_roots.length === 0) return { error: 'scan.project_roots must not be empty' };
    var next = {};
    settingsKeys.forEach(function (key) {
      next[key] = key in request ? copy(request[key]) : null;
    });
    next.allowed_privacy_scoped_dirs = normalizedScopes(next.allowed_privacy_scoped_dirs);
    if (typeof next.custom_rules_file === 'string') {
      next.custom_rules_file = next.custom_rules_file.trim() || null;
    }
    settings = next;
    return { value: copy(settings) };
  }

  // A scripted answer: a value, an error text, or a function of the arguments
  // (its result is the value; what it throws is the error).
  function scripted(plan, args) {
    if (typeof plan.reply === 'function') {
      try {
        return { value: plan.reply(args) };
      } catch (error) {
        return { error: error && error.message !== undefined ? error.message : String(error) };
      }
    }
    return plan.error !== undefined ? { error: plan.error } : { value: plan.value };
  }

  function deliver(message) {
    if (window.__vantorBridge) window.__vantorBridge.deliver(JSON.stringify(message));
  }

  function answer(m) {
    var args = m.args || {};
    var plan = answers[m.cmd];
    var settingsCall = m.cmd === 'config_read' || m.cmd === 'config_update';
    function send() {
      var a = plan && (plan.reply || 'value' in plan || 'error' in plan) ? scripted(plan, args) : defaultAnswer(m.cmd, args);
      deliver(
        a.error !== undefined
          ? { id: m.id, ok: false, error: a.error }
          : { id: m.id, ok: true, value: a.value === undefined ? null : a.value },
      );
      if (settingsCall) {
        settingsBusy = false;
        nextSettingsCall();
      }
    }
    function go() {
      if (plan && plan.delayMs) setTimeout(send, plan.delayMs);
      else Promise.resolve().then(send);
    }
    function hold() {
      if (plan && plan.held) (held[m.cmd] = held[m.cmd] || []).push(go);
      else go();
    }
    if (settingsCall) {
      settingsQueue.push(hold);
      nextSettingsCall();
    } else hold();
  }

  function nextSettingsCall() {
    if (settingsBusy || settingsQueue.length === 0) return;
    settingsBusy = true;
    settingsQueue.shift()();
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
    subscriptions: subscriptions,
    /** Replaces the answer for one command from now on. */
    answer: function (cmd, plan) {
      answers[cmd] = plan;
    },
    /** Lets the held answers of a command go, oldest first; gives how many. */
    release: function (cmd) {
      var waiting = held[cmd] || [];
      delete held[cmd];
      waiting.forEach(function (go) {
        go();
      });
      return waiting.length;
    },
    /** The settings as stored now. */
    settings: function () {
      return copy(settings);
    },
    setMaximized: function (value) {
      maximized = !!value;
    },
    emit: function (event, payload) {
      deliver({ event: event, payload: payload });
    },
    /** Pushes events one after another, each `afterMs` after the previous one. */
    emitSequence: function (steps) {
      var i = 0;
      function next() {
        if (i >= steps.length) return;
        var step = steps[i++];
        setTimeout(function () {
          deliver({ event: step.event, payload: step.payload });
          next();
        }, step.afterMs || 0);
      }
      next();
    },
  };
})();

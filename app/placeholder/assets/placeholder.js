// The page shown while the real one is not built: it speaks the bridge, asks
// for the scan history once and shows how many entries it holds.
//
// Messages are JSON texts both ways. To the backend: {"id":n,"cmd":name,
// "args":{...}} through the window's script-message handler "vantor" or, on
// the loopback backend, a WebSocket to /bridge with the launch token. From
// it: answers {"id":n,"ok":...} and events {"event":name,"payload":...},
// handed to window.__vantorBridge.deliver.

const pending = new Map();
let nextId = 1;

function show(text) {
  document.getElementById('history').textContent = text;
}

function showCount(answer) {
  const entries = answer && Array.isArray(answer.entries) ? answer.entries.length : 0;
  show(entries === 1 ? '1 entry in the scan history' : `${entries} entries in the scan history`);
  document.documentElement.dataset.historyEntries = String(entries);
}

function deliver(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    return;
  }
  if (message === null || typeof message !== 'object') return;
  if (message.event === 'scheduled-scan:history-updated') {
    showCount(message.payload);
    return;
  }
  const settle = pending.get(message.id);
  if (settle === undefined) return;
  pending.delete(message.id);
  settle(message);
}

window.__vantorBridge = { deliver };

function tokenFromHash() {
  const match = /(?:^#|&)token=([^&]*)/.exec(window.location.hash);
  return match ? decodeURIComponent(match[1]) : '';
}

// How a text reaches the backend: the script-message handler inside the
// application's window, else the loopback server's socket (texts wait until
// it is open).
function makeSend() {
  const handler = window.webkit?.messageHandlers?.vantor;
  if (handler) return (text) => handler.postMessage(text);

  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WebSocket(`${scheme}//${window.location.host}/bridge?token=${encodeURIComponent(tokenFromHash())}`);
  const waiting = [];
  socket.addEventListener('open', () => {
    for (const text of waiting.splice(0)) socket.send(text);
  });
  socket.addEventListener('message', (event) => deliver(String(event.data)));
  socket.addEventListener('close', () => {
    for (const settle of pending.values()) settle({ ok: false, error: 'the connection to Vantor closed' });
    pending.clear();
  });
  return (text) => (socket.readyState === WebSocket.OPEN ? socket.send(text) : waiting.push(text));
}

const send = makeSend();

function call(cmd, args = {}) {
  const id = nextId++;
  return new Promise((resolve) => {
    pending.set(id, resolve);
    send(JSON.stringify({ id, cmd, args }));
  });
}

call('scheduled_scan_history').then((answer) => {
  if (answer.ok) showCount(answer.value);
  else show(`The scan history could not be read: ${answer.error}`);
});

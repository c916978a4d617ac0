// The page API, injected by the shell at the start of every page load, before the page's
// own script. Calls travel through WebView2's messaging as {id, kind, name, args}; the
// native side answers {reply: id, ok, value} and sends events as {event, payload}. The
// native side checks every call, so nothing here grants anything.
(() => {
  'use strict';
  const channel = window.chrome.webview;
  const pending = new Map(); // call id -> {resolve, reject}
  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextCall = 1;
  let nextListener = 1;

  function call(kind, name, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      channel.postMessage({ id, kind, name: String(name), args: args || {} });
    });
  }
  const operation = (name, args) => call('operation', name, args);

  async function listen(event, handler) {
    const name = String(event);
    await operation('event|listen', { event: name });
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return () => {
      const handlers = listeners.get(name);
      if (handlers) handlers.delete(id);
      operation('event|unlisten', { event: name, id }).catch(() => {});
    };
  }

  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers || handlers.size === 0) return;
    for (const handler of [...handlers.values()]) {
      try {
        handler(payload);
      } catch (error) {
        // One failing handler must not keep the event from the others; report it all the same.
        queueMicrotask(() => { throw error; });
      }
    }
  }

  channel.addEventListener('message', (message) => {
    const data = message.data;
    if (data && typeof data.reply === 'number') {
      const waiting = pending.get(data.reply);
      if (!waiting) return;
      pending.delete(data.reply);
      if (data.ok) waiting.resolve(data.value);
      else waiting.reject(data.value);
    } else if (data && typeof data.event === 'string') {
      deliver(data.event, data.payload);
    }
  });

  const currentWindow = Object.freeze({
    minimize: () => operation('window|minimize'),
    hide: () => operation('window|hide'),
    startDragging: () => operation('window|start_dragging'),
    show: () => operation('window|show'),
    close: () => operation('window|close'),
    setPosition: (x, y) => operation('window|set_position', { x, y }),
    setSize: (width, height) => operation('window|set_size', { width, height }),
  });

  const api = Object.freeze({
    invoke: (name, args) => call('command', name, args),
    listen,
    window: currentWindow,
    opener: Object.freeze({ open: (address) => operation('opener|open', { address: String(address) }) }),
    app: Object.freeze({
      getName: () => operation('app|name'),
      getVersion: () => operation('app|version'),
    }),
  });

  Object.defineProperty(window, '__TWVPN__', { value: api });
})();

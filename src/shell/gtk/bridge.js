// The page's side of the bridge, injected at document start into the
// application's own pages. The page uses only this object:
//   window.__TONVEXA__.invoke(name, args)  -> Promise of the JSON answer;
//       args is an object of named arguments, or a Uint8Array/ArrayBuffer
//       sent as a raw byte payload. A failed command rejects with an Error
//       whose message is the command's error text, word for word.
//   window.__TONVEXA__.listen(event, handler) -> Promise of an unlisten
//       function; handler({event, payload}) for each event. Events sent
//       before the page first listens for their name wait on the native
//       side until then.
//   window.__TONVEXA__.label -> the label of the window showing the page.
(() => {
  if (window.__TONVEXA__) return;
  const calls = window.webkit.messageHandlers.tonvexa;
  const listening = window.webkit.messageHandlers.tonvexaListen;
  const meta = window.__TONVEXA_WINDOW__ || {};
  const listeners = new Map();

  function toMessage(name, args) {
    if (args instanceof ArrayBuffer) return { cmd: name, bytes: Array.from(new Uint8Array(args)) };
    if (ArrayBuffer.isView(args)) {
      return { cmd: name, bytes: Array.from(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
    }
    return { cmd: name, args: args === undefined ? {} : args };
  }

  function invoke(name, args) {
    let text;
    try {
      text = JSON.stringify(toMessage(String(name), args));
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
    // The native side answers with the JSON text of the value.
    return calls.postMessage(text).then((reply) => JSON.parse(reply));
  }

  function listen(event, handler) {
    const name = String(event);
    const entry = (e) => handler(e);
    if (!listeners.has(name)) {
      listeners.set(name, new Set([entry]));
      // The native side holds this event's earlier emissions until now.
      listening.postMessage(name);
    } else {
      listeners.get(name).add(entry);
    }
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    });
  }

  // Called by the native side with one event.
  function deliver(event, payloadText) {
    const set = listeners.get(event);
    if (!set) return;
    const payload = JSON.parse(payloadText);
    for (const handler of Array.from(set)) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, "__TONVEXA__", {
    value: Object.freeze({ invoke, listen, label: String(meta.label || ""), __deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();

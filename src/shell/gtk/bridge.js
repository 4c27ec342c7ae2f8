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
//   window.__TONVEXA__.channel(onmessage) -> a callback channel, passed as
//       an argument of a command (it travels as "__TONVEXA_CHANNEL__:<id>");
//       native code sends it messages later and onmessage(message) gets each
//       in order. channel.close() drops it; later messages are ignored.
//   window.__TONVEXA__.label -> the label of the window showing the page.
(() => {
  if (window.__TONVEXA__) return;
  const calls = window.webkit.messageHandlers.tonvexa;
  const listening = window.webkit.messageHandlers.tonvexaListen;
  const meta = window.__TONVEXA_WINDOW__ || {};
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;

  function channel(onmessage) {
    const id = nextChannel++;
    const ch = {
      id,
      onmessage: typeof onmessage === "function" ? onmessage : () => {},
      close() {
        channels.delete(id);
      },
      toJSON() {
        return "__TONVEXA_CHANNEL__:" + id;
      },
    };
    channels.set(id, ch);
    return ch;
  }

  // Called by the native side with one message for a channel.
  function deliverChannel(id, messageText) {
    const ch = channels.get(id);
    if (!ch) return;
    try {
      ch.onmessage(JSON.parse(messageText));
    } catch (e) {
      console.error(e);
    }
  }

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
    value: Object.freeze({
      invoke,
      listen,
      channel,
      label: String(meta.label || ""),
      __deliver: deliver,
      __channel: deliverChannel,
    }),
    writable: false,
    configurable: false,
  });
})();

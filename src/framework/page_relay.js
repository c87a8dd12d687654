// Runs in the framework's isolated script world, in documents of the own
// origin only: the one place that can reach the program's message handler.
(() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.webframe;
  if (!port) {
    return;
  }
  const CALL = '__webframe:call';
  const REPLY = '__webframe:reply';

  function answer(id, ok, body) {
    document.dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify({ id, ok, body }) }));
  }

  document.addEventListener(CALL, (event) => {
    if (typeof event.detail !== 'string') {
      return;
    }
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (!call || typeof call.id !== 'number') {
      return;
    }
    // window.origin is the document's own origin: "null" in a sandboxed frame
    // even when its address is on the own origin.
    const message = JSON.stringify({ cmd: String(call.cmd), args: String(call.args), origin: String(window.origin) });
    port.postMessage(message).then(
      (reply) => {
        const text = String(reply);
        answer(call.id, text.charAt(0) === '1', text.slice(1));
      },
      (error) => answer(call.id, false, String(error && error.message !== undefined ? error.message : error)));
  });
})();

// The page side of the framework, injected into every document of the own
// origin before the page's own scripts. Calls leave as DOM events carrying
// JSON text; the relay in the isolated world carries them to the program.
(() => {
  'use strict';
  if (window.__webframe) {
    return;
  }
  const CALL = '__webframe:call';
  const REPLY = '__webframe:reply';
  const calls = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  document.addEventListener(REPLY, (event) => {
    let reply;
    try {
      reply = JSON.parse(event.detail);
    } catch {
      return;
    }
    const call = calls.get(reply.id);
    if (!call) {
      return;
    }
    calls.delete(reply.id);
    if (!reply.ok) {
      call.reject(String(reply.body));
      return;
    }
    let value;
    try {
      value = JSON.parse(reply.body);
    } catch (error) {
      call.reject('The reply is not JSON: ' + String(error));
      return;
    }
    call.resolve(value);
  });

  // Resolves with the parsed JSON reply; rejects with the error text itself.
  function invoke(name, args) {
    return new Promise((resolve, reject) => {
      let argsText;
      try {
        argsText = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        reject(String(error));
        return;
      }
      if (argsText === undefined) {
        reject('The arguments of ' + String(name) + ' cannot be written as JSON.');
        return;
      }
      const id = nextCall++;
      calls.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent(CALL, {
        detail: JSON.stringify({ id, cmd: String(name), args: argsText }),
      }));
    });
  }

  function unlisten(event, id) {
    if (!listeners.delete(id)) {
      return Promise.resolve();
    }
    return invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  }

  // The handler receives { event, id, payload }; resolves with a function
  // that stops listening.
  async function listen(event, handler) {
    if (typeof handler !== 'function') {
      throw 'The event handler is not a function.';
    }
    const name = String(event);
    const id = nextListener++;
    listeners.set(id, { event: name, handler });
    try {
      await invoke('plugin:event|listen', { event: name, handler: id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    return () => unlisten(name, id);
  }

  // Called by the framework with the event's name and JSON text.
  function dispatch(event, payloadText) {
    let payload;
    try {
      payload = JSON.parse(payloadText);
    } catch {
      return;
    }
    for (const [id, listener] of [...listeners]) {
      if (listener.event !== event) {
        continue;
      }
      try {
        listener.handler({ event, id, payload });
      } catch (error) {
        // One failing listener must not keep the event from the others.
        setTimeout(() => { throw error; });
      }
    }
  }

  function startDragging() {
    return invoke('plugin:window|start_dragging');
  }

  // A primary-button press directly on an element marked as a drag region
  // (not on a control inside it) moves the window.
  document.addEventListener('mousedown', (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-drag-region')) {
      return;
    }
    event.preventDefault();
    startDragging().catch(() => {});
  }, true);

  Object.defineProperty(window, '__webframe', {
    value: Object.freeze({ invoke, listen, startDragging, dispatch }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();

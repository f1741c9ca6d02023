// The pages' client layer: injected by the shell into every page of the
// window before the page's own scripts run (the shell prepends Qt's
// qwebchannel.js inside the same function scope, so QWebChannel stays private).
//
// It defines:
//   window.__ZELVANE_SHELL__  true: the page runs inside the desktop shell
//   window.__ZELVANE_IPC__    { invoke(name, args), listen(event, handler), emit(event, payload) }
// routes same-origin fetch() through XMLHttpRequest (see fetchShim below), and
// keeps frames from srcdoc documents (see refuseSrcdoc below).
//
// Wire format over the channel object "shell" (slot invoke, signal message; JSON texts):
//   page -> native  invoke(1, '{"id":1,"cmd":"name","args":{...},"bytes":false,"doc":"..."}')
//                   (the id also outside the text, so that a text the native side
//                   cannot read is still answered)
//                   frame_refused('about:srcdoc')  (a frame kept from that address)
//   native -> page  message('{"kind":"reply","id":1,"ok":true,"value":...}')
//                   message('{"kind":"reply","id":1,"ok":false,"error":"text"}')
//                   message('{"kind":"event","handler":7,"event":"name","payload":...}')
//                   message('{"kind":"event","handlers":[7,9],"event":"name","payloadAt":"/path"}')
//                   (a large payload, for every listener of the event: its JSON text
//                   is read once from that path of the program's own origin; events
//                   still reach each handler in order)
//                   message('{"kind":"event","handlers":[7,9],"event":"name","payloadAt":"/path","payloadBytes":true}')
//                   (as above, for a payload that is an array of byte values: the
//                   path holds the bytes themselves, and each handler gets the array)
if (window.__ZELVANE_IPC__ === undefined) {
  var pending = new Map();   // call id -> { resolve, reject }
  var handlers = new Map();  // handler id -> function({ event, id, payload })
  var nextCall = 1;
  var nextHandler = 1;
  // Identifies this document to the native side, which drops the listeners of
  // a previous document of the same page when the id changes.
  var doc = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);
  var shell = null;
  var queue = [];

  var deliverEvent = function (m) {
    var h = handlers.get(m.handler);
    if (!h) return;
    try {
      h({ event: m.event, id: m.handler, payload: m.payload });
    } catch (e) {
      console.error(e);
    }
  };

  // Large payloads are read from the program's own origin, with the request
  // object as it was before the page's own scripts ran.
  var PayloadRequest = window.XMLHttpRequest;
  var eventChain = Promise.resolve();
  var eventsWaiting = 0;
  var readPayload = function (path, bytes) {
    return new Promise(function (resolve, reject) {
      var request = new PayloadRequest();
      request.open('GET', path);
      if (bytes) request.responseType = 'arraybuffer';
      request.onload = function () {
        if (request.status === 200) resolve(bytes ? request.response : request.responseText);
        else reject(new Error('status ' + request.status));
      };
      request.onerror = function () { reject(new Error('the read failed')); };
      request.send();
    });
  };

  // The array of byte values that a payload's bytes stand for, as parsing
  // its JSON text would give it.
  var byteArray = function (buffer) {
    var bytes = new Uint8Array(buffer);
    var values = new Array(bytes.length);
    for (var i = 0; i < bytes.length; i++) values[i] = bytes[i];
    return values;
  };

  var onPacket = function (text) {
    var m;
    try {
      m = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (m.kind === 'reply') {
      var p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value);
      else p.reject(m.error);
    } else if (m.kind === 'event') {
      if (m.payloadAt === undefined && eventsWaiting === 0) {
        deliverEvent(m);
        return;
      }
      // Read at once, handed on after every event that came before it.
      eventsWaiting++;
      var ready = m.payloadAt === undefined ? Promise.resolve(null) : readPayload(m.payloadAt, m.payloadBytes === true);
      eventChain = eventChain
        .then(function () { return ready; })
        .then(function (body) {
          if (body === null) {
            deliverEvent(m);
            return;
          }
          // Each handler gets a payload of its own, as with one packet each.
          m.handlers.forEach(function (handler) {
            var payload;
            try {
              payload = m.payloadBytes === true ? byteArray(body) : JSON.parse(body);
            } catch (e) {
              console.error('zelvane: an event payload could not be read', e);
              return;
            }
            deliverEvent({ handler: handler, event: m.event, payload: payload });
          });
        }, function (e) { console.error('zelvane: an event payload could not be read', e); })
        .then(function () { eventsWaiting--; });
    }
  };

  var refusedFrames = [];  // frames refused before the channel was up, reported once it is

  var send = function (packet, text) {
    if (shell) shell.invoke(packet.id, text);
    else queue.push([packet.id, text]);
  };

  // The transport object normally exists when this script runs; should it
  // appear a little later, wait for it.
  var connect = function (attempt) {
    var transport = typeof qt !== 'undefined' && qt && qt.webChannelTransport;
    if (!transport) {
      if (attempt < 500) setTimeout(function () { connect(attempt + 1); }, 10);
      else console.error('zelvane: the shell channel is not available');
      return;
    }
    new QWebChannel(transport, function (channel) {
      shell = channel.objects.shell;
      shell.message.connect(onPacket);
      var waiting = queue;
      queue = [];
      waiting.forEach(function (call) { shell.invoke(call[0], call[1]); });
      refusedFrames.forEach(function (url) { shell.frame_refused(url); });
      refusedFrames = [];
    });
  };
  connect(0);

  var invoke = function (cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      var body;
      if (bytes) {
        var view = args instanceof ArrayBuffer ? new Uint8Array(args)
                                               : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        body = Array.from(view);
      } else {
        body = args === undefined ? {} : args;
      }
      var packet = { id: id, cmd: String(cmd), args: body, bytes: bytes, doc: doc };
      var text;
      try {
        text = JSON.stringify(packet);
      } catch (e) {
        reject(String(e && e.message ? e.message : e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      send(packet, text);
    });
  };

  var listen = function (event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var hid = nextHandler++;
    handlers.set(hid, handler);
    return invoke('plugin:event|listen', { event: event, handler: hid }).then(
      function () {
        return function unlisten() {
          if (!handlers.delete(hid)) return Promise.resolve();
          return invoke('plugin:event|unlisten', { event: event, eventId: hid }).catch(function () {});
        };
      },
      function (error) {
        handlers.delete(hid);
        throw error;
      });
  };

  var emit = function (event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
  };

  // Qt 6.4's fetch() refuses URLs of custom schemes ("URL scheme ... is not
  // supported") while XMLHttpRequest serves them, so same-origin requests go
  // through XHR. Remove once the engine has the scheme flag for fetch (Qt 6.6).
  var nativeFetch = window.fetch;
  var fetchShim = function (input, init) {
    // Other origins go to the engine's own fetch untouched: building a Request
    // here first would consume the body of a Request passed in.
    var url;
    try {
      url = new URL(input instanceof Request ? input.url : String(input), window.location.href);
    } catch (e) {
      return nativeFetch.apply(window, arguments);
    }
    if (url.origin !== window.location.origin) return nativeFetch.apply(window, arguments);
    var request;
    try {
      request = new Request(input, init);
    } catch (e) {
      return Promise.reject(e);
    }
    var signal = (init && init.signal) || request.signal;
    var bodyPromise = request.method === 'GET' || request.method === 'HEAD'
                          ? Promise.resolve(null)
                          : request.arrayBuffer();
    return bodyPromise.then(function (body) {
      return new Promise(function (resolve, reject) {
        if (signal && signal.aborted) {
          reject(new DOMException('The operation was aborted.', 'AbortError'));
          return;
        }
        var xhr = new XMLHttpRequest();
        xhr.open(request.method, request.url, true);
        xhr.responseType = 'arraybuffer';
        xhr.withCredentials = request.credentials === 'include' || request.credentials === 'same-origin';
        request.headers.forEach(function (value, name) { xhr.setRequestHeader(name, value); });
        var onAbort = function () { xhr.abort(); };
        if (signal) signal.addEventListener('abort', onAbort);
        var done = function () { if (signal) signal.removeEventListener('abort', onAbort); };
        xhr.onload = function () {
          done();
          var headers = new Headers();
          xhr.getAllResponseHeaders().trim().split(/[\r\n]+/).forEach(function (line) {
            var at = line.indexOf(':');
            if (at > 0) headers.append(line.slice(0, at).trim(), line.slice(at + 1).trim());
          });
          // A custom-scheme answer may report status 0; it arrived, so it is a 200.
          var status = xhr.status >= 200 && xhr.status <= 599 ? xhr.status : 200;
          var nullBody = request.method === 'HEAD' || status === 204 || status === 205 || status === 304;
          var response = new Response(nullBody ? null : xhr.response, {
            status: status,
            statusText: xhr.statusText || (status === 200 ? 'OK' : ''),
            headers: headers,
          });
          Object.defineProperty(response, 'url', { value: xhr.responseURL || request.url });
          resolve(response);
        };
        xhr.onerror = function () {
          done();
          reject(new TypeError('Failed to fetch'));
        };
        xhr.onabort = function () {
          done();
          reject(new DOMException('The operation was aborted.', 'AbortError'));
        };
        xhr.send(body);
      });
    });
  };
  if (typeof nativeFetch === 'function') {
    window.fetch = fetchShim;
  }

  // A frame whose document comes from its srcdoc attribute runs with the
  // page's own origin, which frames never show, and no navigation request
  // announces it to the shell. The layer takes the attribute away before the
  // frame's document commits (the frame stays empty), however the attribute
  // got there (parsed HTML, the property, setAttribute, in a shadow root),
  // and the shell writes the refusal line.
  var refuseSrcdoc = function (frame) {
    if (frame.localName !== 'iframe' || !frame.hasAttribute('srcdoc')) return;
    frame.removeAttribute('srcdoc');
    if (shell) shell.frame_refused('about:srcdoc');
    else refusedFrames.push('about:srcdoc');
  };
  var watchFrames = function (root) {
    new MutationObserver(function (records) {
      records.forEach(function (record) {
        if (record.type === 'attributes') return refuseSrcdoc(record.target);
        record.addedNodes.forEach(function (node) {
          if (node.nodeType !== Node.ELEMENT_NODE) return;
          refuseSrcdoc(node);
          node.querySelectorAll('iframe[srcdoc]').forEach(refuseSrcdoc);
        });
      });
    }).observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ['srcdoc'] });
  };
  watchFrames(document);
  var attachShadow = Element.prototype.attachShadow;
  Element.prototype.attachShadow = function () {
    var root = attachShadow.apply(this, arguments);
    watchFrames(root);
    return root;
  };

  Object.defineProperty(window, '__ZELVANE_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
  Object.defineProperty(window, '__ZELVANE_SHELL__', {
    value: true,
    writable: false,
    enumerable: false,
    configurable: false,
  });
}

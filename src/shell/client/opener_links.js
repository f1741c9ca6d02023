// The opener's link script: a primary-button click that the page has not
// already handled, made without Meta and Alt, on a link with an address that
// either has the target "_blank" or is made with Ctrl or Shift held, opens an
// http, https, mailto or tel address in the system's default handler instead
// of the window.
window.addEventListener('click', function (e) {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  var path = typeof e.composedPath === 'function' ? e.composedPath() : [];
  var a = null;
  for (var i = 0; i < path.length; i++) {
    if (path[i] && path[i].nodeName && path[i].nodeName.toUpperCase() === 'A') {
      a = path[i];
      break;
    }
  }
  if (!a || !a.href) return;
  if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
  var url;
  try {
    url = new URL(a.href);
  } catch (err) {
    return;
  }
  if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
  e.preventDefault();
  window.__ZELVANE_IPC__.invoke('plugin:opener|open_url', { url: url.href }).catch(function (error) {
    console.error('zelvane: could not open ' + url.href + ': ' + error);
  });
});

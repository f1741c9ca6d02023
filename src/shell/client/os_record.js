// The operating-system facts, read-only, as the pages see them. The shell
// defines ZELVANE_OS (a JSON object) in front of this script.
Object.defineProperty(window, '__ZELVANE_OS__', {
  value: Object.freeze(ZELVANE_OS),
  writable: false,
  enumerable: false,
  configurable: false,
});

// A static server for the built pages that answers like the program's page
// table: drop one trailing "/", percent-decode, an empty path is index.html,
// then the first of "/p", "/p.html", "/p/index.html", "/index.html" that exists.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, resolve, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.webp': 'image/webp'
};

function decodePath(raw) {
  // Invalid escapes or UTF-8 become U+FFFD, as in the program.
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw.replace(/(%[0-9A-Fa-f]{2})+/g, (run) => {
      try {
        return decodeURIComponent(run);
      } catch {
        return Buffer.from(run.split('%').slice(1).map((h) => parseInt(h, 16))).toString('utf8');
      }
    });
  }
}

/** The candidate file paths for a request path, in lookup order. */
export function candidates(requestPath) {
  let p = requestPath.endsWith('/') ? requestPath.slice(0, -1) : requestPath;
  p = decodePath(p);
  p = p === '' ? 'index.html' : p.slice(1);
  return [`/${p}`, `/${p}.html`, `/${p}/index.html`, '/index.html'];
}

async function isFile(path) {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

export async function startServer(root) {
  const base = resolve(root);
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    for (const candidate of candidates(path)) {
      const file = join(base, candidate);
      if (file !== base && !file.startsWith(base + sep)) continue;
      if (!(await isFile(file))) continue;
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
      return;
    }
    res.writeHead(500).end('no /index.html');
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) };
}

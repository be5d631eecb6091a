// A static file server on 127.0.0.1 for the viewer: ES modules and the
// .wasm are not loaded from file:// pages.
//
//   node js/viewer/serve.mjs [PACKAGE_DIR] [PORT]
//
// serves the package's sources (js/), so that the page finds ../vorken.mjs,
// with the module built in PACKAGE_DIR/dist (default build-wasm/js/package,
// where `make wasm` stages it) as /dist/; then open
// http://127.0.0.1:PORT/viewer/ (PORT 8000 by default).
import { createServer } from 'node:http';
import { createReadStream, existsSync, statSync } from 'node:fs';
import { extname, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
  '.png': 'image/png',
};

// The file a request names under one of the mounts ({ '/': folder, ... },
// the longest prefix first), or null: nothing outside the folders is served.
function lookup(mounts, pathname) {
  let decoded;
  try {
    decoded = decodeURIComponent(pathname);
  } catch {
    return null;
  }
  const prefixes = Object.keys(mounts).sort((a, b) => b.length - a.length);
  for (const prefix of prefixes) {
    if (!decoded.startsWith(prefix)) continue;
    const folder = resolve(mounts[prefix]);
    let path = resolve(folder, '.' + sep + decoded.slice(prefix.length));
    if (path !== folder && !path.startsWith(folder + sep)) return null;
    try {
      if (statSync(path).isDirectory()) path = resolve(path, 'index.html');
      if (statSync(path).isFile()) return path;
    } catch { /* not there */ }
    return null;
  }
  return null;
}

// Starts serving; resolves to the server once it listens (port 0: any free one).
export function serve(mounts, port = 0) {
  const server = createServer((request, response) => {
    const { pathname } = new URL(request.url, 'http://127.0.0.1');
    const path = request.method === 'GET' || request.method === 'HEAD' ? lookup(mounts, pathname) : null;
    if (!path) {
      response.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
      return;
    }
    response.writeHead(200, {
      'content-type': TYPES[extname(path)] ?? 'application/octet-stream',
      'cache-control': 'no-store',
    });
    if (request.method === 'HEAD') response.end();
    else createReadStream(path).pipe(response);
  });
  return new Promise((resolveserver, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolveserver(server));
  });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const js = fileURLToPath(new URL('..', import.meta.url));
  const packagedir = process.argv[2] ? resolve(process.argv[2]) : resolve(js, '..', 'build-wasm', 'js', 'package');
  if (!existsSync(resolve(packagedir, 'dist', 'vorkenwasm.wasm')))
    console.warn(`no module in ${resolve(packagedir, 'dist')} (\`make wasm\` builds it): only PGM files will open`);
  const server = await serve({ '/': js, '/dist/': resolve(packagedir, 'dist') }, Number(process.argv[3] ?? 8000));
  console.log(`serving the viewer at http://127.0.0.1:${server.address().port}/viewer/ (Ctrl-C ends)`);
}

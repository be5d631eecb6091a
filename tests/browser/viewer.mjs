// The viewer page (js/viewer/) in headless Chromium, served from 127.0.0.1:
// compressed samples made by the native program are opened by URL, by the
// file chooser and by a drop; the samples the page decoded are compared
// with the PGM's, and the screenshot's grey levels with the window's
// mapping of them; the value under the pointer, the window controls and a
// damaged file's message (the program's own, for the same file) are checked.
//
//   node tests/browser/viewer.mjs VORKEN SOURCE_DIR [PACKAGE_DIR]
//
// PACKAGE_DIR holds the package's built dist/ (default SOURCE_DIR/js).
// Exits 77 (skipped) without Chromium or without the WebAssembly build.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Browser, findchromium } from './chromium.mjs';

const SKIP = 77;
const [vorken, sourcedir, packagearg] = process.argv.slice(2);
if (!vorken || !sourcedir) {
  console.error('usage: viewer.mjs VORKEN SOURCE_DIR [PACKAGE_DIR]');
  process.exit(2);
}
const source = resolve(sourcedir);
const packagedir = resolve(packagearg ?? join(source, 'js'));
const chromium = findchromium();
if (!chromium) {
  console.log('skipped: no chromium on PATH (nor VORKEN_CHROMIUM): the viewer is not tested in a browser');
  process.exit(SKIP);
}
if (!existsSync(join(packagedir, 'dist', 'vorkenwasm.wasm')) || !existsSync(join(packagedir, 'dist', 'vorkenwasm.mjs'))) {
  console.log(`skipped: no WebAssembly build in ${join(packagedir, 'dist')}: the viewer is not tested in a browser`);
  process.exit(SKIP);
}

// The PGM reader of this test, apart from the page's.
function readpgm(path) {
  const bytes = readFileSync(path);
  const text = bytes.toString('latin1', 0, 64).replace(/#[^\n]*\n/g, ' ');
  const m = /^P5\s+(\d+)\s+(\d+)\s+(\d+)\s/.exec(text);
  assert.ok(m, `${path}: not a plain P5 header`);
  const [width, height, maxval] = m.slice(1).map(Number);
  const start = bytes.length - width * height * (maxval > 255 ? 2 : 1);
  const pixels = [];
  for (let i = 0; i < width * height; ++i)
    pixels.push(maxval > 255 ? bytes.readUInt16BE(start + 2 * i) : bytes[start + i]);
  return { width, height, maxval, bpp: Math.floor(Math.log2(maxval)) + 1, pixels };
}

// The grey level a sample shows as under a window: linear from black at
// centre - width/2 to white at centre + width/2.
function grey(v, centre, width) {
  return Math.min(255, Math.max(0, Math.round(((v - (centre - width / 2)) * 255) / width)));
}

const work = mkdtempSync(join(tmpdir(), 'vorken-viewer-'));
let browser, server;
let passed = 0, failed = 0;
async function check(name, body) {
  try {
    await body();
    ++passed;
    console.log(`ok: ${name}`);
  } catch (error) {
    console.log(`FAILED: ${name}\n${error.stack}`);
    if (page?.console.length) console.log(`page console:\n  ${page.console.join('\n  ')}`);
    ++failed;
  }
}
let page;

try {
  // Each sample with the window it opens with: the full range up to 8 bits,
  // the samples' own span above.
  const cases = ['jpegls_test8g', 'jpegls_test16_12bit', 'parrot_2bit'].map((name) => {
    const pgm = join(source, 'samples', `${name}.pgm`);
    execFileSync(vorken, ['c', pgm, join(work, `${name}.cdf`)]);
    return { name, image: readpgm(pgm) };
  });
  // A file cut short, and what the program says about it.
  const whole = readFileSync(join(work, 'jpegls_test8g.cdf'));
  writeFileSync(join(work, 'cut.cdf'), whole.subarray(0, whole.length >> 1));
  const native = spawnSync(vorken, ['d', join(work, 'cut.cdf'), join(work, 'cut.pgm')], { encoding: 'utf8' });
  const nativemessage = /VORKEN Error: (.*)/.exec(native.stdout + native.stderr)?.[1]?.trim();
  assert.ok(native.status > 0 && nativemessage, `the program accepted a cut file: ${native.stdout}${native.stderr}`);

  const { serve } = await import(join(source, 'js', 'viewer', 'serve.mjs'));
  server = await serve({ '/': join(source, 'js'), '/dist/': join(packagedir, 'dist'), '/files/': work });
  const origin = `http://127.0.0.1:${server.address().port}`;
  browser = await Browser.launch(chromium);
  page = await browser.newpage(1000, 900);

  // Waits for the page to show the file or fail; returns the state.
  const settled = () => page.until(
    `['shown', 'error'].includes(document.body.dataset.state) && document.body.dataset.state`);
  const open = async (file) => {
    await page.goto(`${origin}/viewer/?file=${encodeURIComponent(`/files/${file}`)}`);
    return settled();
  };
  // Where the canvas is, in whole screen pixels: the page snaps it to them.
  const canvasrect = () => page.evaluate(`(() => {
    const r = document.getElementById('image').getBoundingClientRect();
    return { left: Math.round(r.left), top: Math.round(r.top), width: r.width, height: r.height };
  })()`);
  const shownsamples = () => page.evaluate('Array.from(vorkenviewer.state.image.pixels)');
  // Every pixel of the canvas in a screenshot against the window's mapping.
  const screenshotmatches = async (image, centre, width) => {
    const rect = await canvasrect();
    assert.deepEqual([rect.width, rect.height], [image.width, image.height], 'the canvas is not shown at 1:1');
    const shot = await page.screenshot();
    let wrong = 0, first = '';
    for (let y = 0; y < image.height; ++y) {
      for (let x = 0; x < image.width; ++x) {
        const o = 4 * ((rect.top + y) * shot.width + rect.left + x);
        const want = grey(image.pixels[y * image.width + x], centre, width);
        const got = [shot.rgba[o], shot.rgba[o + 1], shot.rgba[o + 2]];
        if (got.some((c) => c !== want)) {
          if (!wrong++) first = `at ${x}, ${y}: [${got}] instead of ${want}`;
        }
      }
    }
    assert.equal(wrong, 0, `${wrong} screen pixels differ from the window's mapping, first ${first}`);
  };

  for (const { name, image } of cases) {
    await check(`${name}: decoded in the page, shown and read under the pointer`, async () => {
      assert.equal(await open(`${name}.cdf`), 'shown', await page.evaluate(`document.getElementById('error').textContent`));
      const shown = await page.evaluate(`(({ width, height, bpp, maxval }) => ({ width, height, bpp, maxval }))(vorkenviewer.state.image)`);
      assert.deepEqual(shown, { width: image.width, height: image.height, bpp: image.bpp, maxval: (1 << image.bpp) - 1 });
      assert.deepEqual(await shownsamples(), image.pixels);
      const ms = Number(await page.evaluate(`document.getElementById('timing').dataset.ms`));
      assert.ok(ms >= 0 && /decoded in [0-9.]+ ms/.test(await page.evaluate(`document.getElementById('timing').textContent`)));

      const min = Math.min(...image.pixels), max = Math.max(...image.pixels);
      const [centre, width] = image.bpp <= 8 ? [image.maxval / 2, image.maxval] : [(min + max) / 2, max - min];
      await screenshotmatches(image, centre, width);

      const rect = await canvasrect();
      for (const [x, y] of [[0, 0], [image.width - 1, 0], [17, 93], [image.width - 1, image.height - 1]]) {
        await page.mouse('mouseMoved', rect.left + x + 0.5, rect.top + y + 0.5);
        const readout = await page.evaluate(`document.getElementById('pointer').textContent`);
        assert.equal(readout, `x ${x}, y ${y}: ${image.pixels[y * image.width + x]}`);
      }
      await page.mouse('mouseMoved', rect.left + image.width + 20, rect.top + 5);
      assert.equal(await page.evaluate(`document.getElementById('pointer').textContent`), '');
    });
  }

  const deep = cases.find((c) => c.image.bpp > 8).image;
  await check('window typed into the controls, then dragged, then reset', async () => {
    assert.equal(await open('jpegls_test16_12bit.cdf'), 'shown');
    const type = (id, value) => page.evaluate(`(() => {
      const input = document.getElementById('${id}');
      input.value = '${value}';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    })()`);
    await type('centre', 1000);
    await type('width', 700);
    await screenshotmatches(deep, 1000, 700);
    // Dragging right widens the window and keeps its centre.
    const rect = await canvasrect();
    await page.mouse('mousePressed', rect.left + 100, rect.top + 100, { button: 'left', buttons: 1, clickCount: 1 });
    await page.mouse('mouseMoved', rect.left + 164, rect.top + 100, { button: 'left', buttons: 1 });
    await page.mouse('mouseReleased', rect.left + 164, rect.top + 100, { button: 'left', buttons: 0, clickCount: 1 });
    const [centre, width] = await page.evaluate(`[vorkenviewer.state.centre, vorkenviewer.state.width]`);
    assert.equal(centre, 1000);
    assert.ok(width > 700, `width ${width} after dragging right`);
    await screenshotmatches(deep, centre, width);
    await page.evaluate(`document.getElementById('full').click()`);
    await screenshotmatches(deep, deep.maxval / 2, deep.maxval);
  });

  await check('a PGM through the file chooser, a compressed file dropped on the page', async () => {
    await page.goto(`${origin}/viewer/`);
    const { root } = await page.send('DOM.getDocument');
    const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#open' });
    const pgm = cases[1];
    await page.send('DOM.setFileInputFiles', { nodeId, files: [join(source, 'samples', `${pgm.name}.pgm`)] });
    assert.equal(await settled(), 'shown');
    assert.deepEqual(await shownsamples(), pgm.image.pixels);
    assert.match(await page.evaluate(`document.getElementById('about').textContent`), new RegExp(`^${pgm.name}\\.pgm: 256 × 256, 12 bits`));

    const dropped = cases[0];
    await page.evaluate(`(async () => {
      const bytes = await (await fetch('/files/${dropped.name}.cdf')).arrayBuffer();
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], '${dropped.name}.cdf'));
      document.body.dataset.state = 'loading';
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    })()`);
    assert.equal(await settled(), 'shown');
    assert.deepEqual(await shownsamples(), dropped.image.pixels);
    assert.match(await page.evaluate(`document.getElementById('about').textContent`), new RegExp(`^${dropped.name}\\.cdf:`));
  });

  await check('a cut file: the program\'s message and code', async () => {
    assert.equal(await open('cut.cdf'), 'error');
    assert.equal(await page.evaluate(`document.getElementById('error').textContent`),
      `cut.cdf: ${nativemessage} (code ${native.status})`);
  });
} catch (error) {
  console.log(`FAILED: ${error.stack}`);
  if (browser?.log) console.log(`chromium said:\n${browser.log.slice(-4000)}`);
  ++failed;
} finally {
  await browser?.close();
  server?.close();
  rmSync(work, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exitCode = failed ? 1 : 0;

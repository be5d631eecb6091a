// The viewer page: opens a compressed file (decoded by the WebAssembly
// package one folder up) or a PGM, and shows it on a canvas through a
// window: samples from centre - width/2 (black) to centre + width/2 (white).
import { readpgm } from './pgm.mjs';

const $ = (id) => document.getElementById(id);
const canvas = $('image');
const context = canvas.getContext('2d');

// What is shown: the image, its name and how it was read, and the window.
const state = {
  image: null,  // { width, height, bpp, maxval, pixels, min, max }
  name: '',
  centre: 0,
  width: 1,
};
// For tests and the console: the page's state, and the sample at a position.
window.vorkenviewer = { state, sample: (x, y) => state.image.pixels[y * state.image.width + x] };

// The package is loaded once, on its own: without the WebAssembly build the
// page still shows PGM files and says why it cannot open compressed ones.
const codec = import('../vorken.mjs').then(
  (module) => {
    $('version').textContent = `vorken ${module.version}`;
    return module;
  },
  (error) => {
    $('version').textContent = 'vorken: not loaded';
    return { failure: error };
  });

function setstate(name) {
  document.body.dataset.state = name;
}

function showerror(text) {
  $('error').textContent = text;
  setstate('error');
}

function ismagic(bytes, text) {
  return bytes.length >= text.length && [...text].every((c, i) => bytes[i] === c.charCodeAt(0));
}

function formatms(ms) {
  return ms < 10 ? ms.toFixed(2) : ms < 100 ? ms.toFixed(1) : ms.toFixed(0);
}

// Reads a compressed file or a PGM and shows it.
async function openbytes(bytes, name) {
  setstate('loading');
  $('error').textContent = '';
  try {
    let image, timing;
    if (ismagic(bytes, 'CDF')) {
      const vorken = await codec;
      if (vorken.failure)
        throw new Error(`the WebAssembly package did not load (${vorken.failure.message}); build it first (see js/README.md)`);
      const start = performance.now();
      image = vorken.decode(bytes);
      const ms = performance.now() - start;
      const megapixels = (image.width * image.height) / 1e6;
      timing = `decoded in ${formatms(ms)} ms (${(megapixels / (ms / 1000)).toFixed(0)} MP/s), ` +
        `${((8 * bytes.length) / (image.width * image.height)).toFixed(3)} bits/sample`;
      $('timing').dataset.ms = String(ms);
    } else if (ismagic(bytes, 'P5')) {
      const start = performance.now();
      image = readpgm(bytes);
      timing = `PGM read in ${formatms(performance.now() - start)} ms`;
      delete $('timing').dataset.ms;
    } else {
      throw new Error(`${name} is neither a compressed file (CDF) nor a binary PGM (P5)`);
    }
    let min = Infinity, max = -Infinity;
    const pixels = image.pixels;
    for (let i = 0; i < pixels.length; ++i) {
      const v = pixels[i];
      if (v < min) min = v;
      if (v > max) max = v;
    }
    state.image = { width: image.width, height: image.height, bpp: image.bpp, maxval: image.maxval, pixels: image.pixels, min, max };
    state.name = name;
    $('about').textContent = `${name}: ${image.width} × ${image.height}, ${image.bpp} bit${image.bpp > 1 ? 's' : ''} ` +
      `(maxval ${image.maxval}, samples ${min} to ${max})`;
    $('timing').textContent = timing;
    $('controls').setAttribute('aria-disabled', 'false');
    canvas.width = image.width;
    canvas.height = image.height;
    applyzoom();
    // Up to 8 bits the full range shows every level as it is; deeper images
    // seldom fill their range, and open on the span their samples take.
    if (image.bpp <= 8) fullrange();
    else minmax();
    setstate('shown');
  } catch (error) {
    const code = error.code !== undefined ? ` (code ${error.code})` : '';
    showerror(`${name}: ${error.message}${code}`);
  }
}

// The grey level of every sample value under the window, then the image.
function render() {
  const image = state.image;
  if (!image) return;
  const levels = image.maxval > 255 ? 65536 : 256;
  const lut = new Uint32Array(levels);
  const low = state.centre - state.width / 2;
  const little = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  for (let v = 0; v < levels; ++v) {
    const g = Math.min(255, Math.max(0, Math.round(((v - low) * 255) / state.width)));
    // RGBA bytes in memory order, read as one 32-bit word.
    lut[v] = little ? (0xff000000 | (g << 16) | (g << 8) | g) >>> 0 : ((g << 24) | (g << 16) | (g << 8) | 0xff) >>> 0;
  }
  const data = context.createImageData(image.width, image.height);
  const words = new Uint32Array(data.data.buffer);
  const pixels = image.pixels;
  for (let i = 0; i < pixels.length; ++i) words[i] = lut[pixels[i]];
  context.putImageData(data, 0, 0);
  $('centre').value = String(state.centre);
  $('width').value = String(state.width);
}

function setwindow(centre, width) {
  if (!Number.isFinite(centre) || !Number.isFinite(width) || width <= 0) return;
  state.centre = centre;
  state.width = width;
  render();
}

function fullrange() {
  setwindow(state.image.maxval / 2, state.image.maxval);
}

function minmax() {
  const { min, max } = state.image;
  // A flat image gets a window one level wide around its value.
  if (max > min) setwindow((min + max) / 2, max - min);
  else setwindow(min, 1);
}

function applyzoom() {
  const zoom = $('zoom').value;
  canvas.classList.toggle('fit', zoom === 'fit');
  canvas.style.width = zoom === 'fit' ? '' : `${canvas.width * Number(zoom)}px`;
}

// The sample position under a pointer event, or null outside the image.
function position(event) {
  const rect = canvas.getBoundingClientRect();
  if (!state.image || rect.width === 0 || rect.height === 0) return null;
  const x = Math.floor(((event.clientX - rect.left) * state.image.width) / rect.width);
  const y = Math.floor(((event.clientY - rect.top) * state.image.height) / rect.height);
  if (x < 0 || y < 0 || x >= state.image.width || y >= state.image.height) return null;
  return { x, y };
}

function showpointer(event) {
  const at = position(event);
  const out = $('pointer');
  if (!at) {
    out.textContent = '';
    delete out.dataset.value;
    return;
  }
  const value = window.vorkenviewer.sample(at.x, at.y);
  out.textContent = `x ${at.x}, y ${at.y}: ${value}`;
  out.dataset.x = String(at.x);
  out.dataset.y = String(at.y);
  out.dataset.value = String(value);
}

// Dragging on the image moves the window: right widens it, down raises
// the centre, a full span of the range for 512 pixels of movement.
let drag = null;
canvas.addEventListener('pointerdown', (event) => {
  if (!state.image || event.button !== 0) return;
  drag = { x: event.clientX, y: event.clientY, centre: state.centre, width: state.width };
  canvas.setPointerCapture(event.pointerId);
});
canvas.addEventListener('pointermove', (event) => {
  showpointer(event);
  if (!drag) return;
  const step = (2 ** state.image.bpp) / 512;
  setwindow(drag.centre + (event.clientY - drag.y) * step, Math.max(1, drag.width + (event.clientX - drag.x) * step));
});
const enddrag = () => { drag = null; };
canvas.addEventListener('pointerup', enddrag);
canvas.addEventListener('pointercancel', enddrag);
canvas.addEventListener('pointerleave', (event) => { if (!drag) showpointer(event); });

for (const id of ['centre', 'width'])
  $(id).addEventListener('input', () => setwindow(Number($('centre').value), Number($('width').value)));
$('full').addEventListener('click', fullrange);
$('minmax').addEventListener('click', minmax);
$('zoom').addEventListener('change', applyzoom);

async function openfile(file) {
  await openbytes(new Uint8Array(await file.arrayBuffer()), file.name);
}

$('open').addEventListener('change', () => {
  const file = $('open').files[0];
  if (file) openfile(file);
});

// A file dropped anywhere on the page.
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('dragover');
});
document.addEventListener('dragleave', (event) => {
  if (event.relatedTarget === null) document.body.classList.remove('dragover');
});
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dragover');
  const file = event.dataTransfer?.files[0];
  if (file) openfile(file);
});

// ?file=URL opens that file at once.
const url = new URLSearchParams(location.search).get('file');
if (url) {
  setstate('loading');
  fetch(url).then(async (response) => {
    if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
    await openbytes(new Uint8Array(await response.arrayBuffer()), decodeURIComponent(url.split('/').pop()));
  }).catch((error) => showerror(`${url}: ${error.message}`));
}

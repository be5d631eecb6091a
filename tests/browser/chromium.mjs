// Headless Chromium driven over its DevTools protocol on a pipe (file
// descriptors 3 and 4, messages ended by a NUL byte): no port, no WebSocket
// and no package beyond Node itself.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, delimiter } from 'node:path';
import { accessSync, constants } from 'node:fs';
import { inflateSync } from 'node:zlib';

// The browser named by VORKEN_CHROMIUM, else the first chromium (or
// chromium-browser, google-chrome) on PATH; null when there is none.
export function findchromium() {
    if (process.env.VORKEN_CHROMIUM) return process.env.VORKEN_CHROMIUM;
    for (const dir of (process.env.PATH || '').split(delimiter)) {
        for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
            const path = join(dir, name);
            try {
                accessSync(path, constants.X_OK);
                if (spawnSync(path, ['--version'], { timeout: 20000 }).status === 0) return path;
            } catch { /* not there */ }
        }
    }
    return null;
}

export class Browser {
    static async launch(executable, { width = 800, height = 600 } = {}) {
        const profile = mkdtempSync(join(tmpdir(), 'vorken-chromium-'));
        const args = [
            '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            // Screenshots carry the canvas's values, not a display profile's.
            '--force-color-profile=srgb', '--hide-scrollbars',
            `--window-size=${width},${height}`,
            `--user-data-dir=${profile}`, '--remote-debugging-pipe',
        ];
        // Chromium's sandbox refuses to start as root; users run it with the sandbox.
        if (process.getuid?.() === 0) args.push('--no-sandbox');
        args.push('about:blank');
        const child = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
        const browser = new Browser(child, profile);
        // Chromium's own complaints (no D-Bus here, and so on) are kept for a failure report.
        child.stderr.on('data', (d) => { browser.log += d; });
        return browser;
    }

    constructor(child, profile) {
        this.child = child;
        this.profile = profile;
        this.log = '';
        this.nextid = 1;
        this.pending = new Map();
        this.listeners = [];
        this.exited = new Promise((resolve) => child.on('exit', resolve));
        this.exited.then(() => {
            for (const { reject } of this.pending.values()) reject(new Error(`chromium exited\n${this.log}`));
            this.pending.clear();
        });
        let buffered = Buffer.alloc(0);
        child.stdio[4].on('data', (chunk) => {
            buffered = Buffer.concat([buffered, chunk]);
            let end;
            while ((end = buffered.indexOf(0)) >= 0) {
                const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
                buffered = buffered.subarray(end + 1);
                this.dispatch(message);
            }
        });
    }

    dispatch(message) {
        if (message.id !== undefined) {
            const waiting = this.pending.get(message.id);
            if (!waiting) return;
            this.pending.delete(message.id);
            if (message.error) waiting.reject(new Error(`${waiting.method}: ${message.error.message}`));
            else waiting.resolve(message.result);
            return;
        }
        for (const listener of [...this.listeners]) listener(message);
    }

    send(method, params = {}, sessionId = undefined) {
        const id = this.nextid++;
        const message = { id, method, params };
        if (sessionId) message.sessionId = sessionId;
        return new Promise((resolve, reject) => {
            this.pending.set(id, { resolve, reject, method });
            this.child.stdio[3].write(JSON.stringify(message) + '\0');
        });
    }

    // The next event named `method` of that session that `accept` takes.
    waitfor(method, sessionId, accept = () => true, timeoutms = 30000) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => {
                this.listeners = this.listeners.filter((l) => l !== listener);
                reject(new Error(`no ${method} within ${timeoutms} ms`));
            }, timeoutms);
            const listener = (message) => {
                if (message.method !== method || message.sessionId !== sessionId || !accept(message.params)) return;
                clearTimeout(timer);
                this.listeners = this.listeners.filter((l) => l !== listener);
                resolve(message.params);
            };
            this.listeners.push(listener);
        });
    }

    async newpage(width, height) {
        const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
        const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
        const page = new Page(this, sessionId);
        await page.send('Page.enable');
        await page.send('Runtime.enable');
        await page.send('Emulation.setDeviceMetricsOverride',
            { width, height, deviceScaleFactor: 1, mobile: false });
        return page;
    }

    async close() {
        try {
            await Promise.race([this.send('Browser.close'), new Promise((r) => setTimeout(r, 5000).unref())]);
        } catch { /* already gone */ }
        const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
        await this.exited;
        clearTimeout(timer);
        rmSync(this.profile, { recursive: true, force: true });
    }
}

class Page {
    constructor(browser, sessionId) {
        this.browser = browser;
        this.sessionId = sessionId;
        this.console = [];
        browser.listeners.push((m) => {
            if (m.sessionId !== sessionId) return;
            if (m.method === 'Runtime.consoleAPICalled')
                this.console.push(m.params.args.map((a) => a.value ?? a.description).join(' '));
            if (m.method === 'Runtime.exceptionThrown')
                this.console.push(`uncaught: ${m.params.exceptionDetails.exception?.description ?? m.params.exceptionDetails.text}`);
        });
    }

    send(method, params) { return this.browser.send(method, params, this.sessionId); }

    async goto(url) {
        const loaded = this.browser.waitfor('Page.loadEventFired', this.sessionId);
        const { errorText } = await this.send('Page.navigate', { url });
        if (errorText) throw new Error(`${url}: ${errorText}`);
        await loaded;
    }

    // The value of an expression, awaited when it is a promise.
    async evaluate(expression) {
        const { result, exceptionDetails } = await this.send('Runtime.evaluate',
            { expression, awaitPromise: true, returnByValue: true });
        if (exceptionDetails)
            throw new Error(`${expression}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
        return result.value;
    }

    // Polls an expression until it is truthy; returns its value.
    async until(expression, timeoutms = 30000) {
        const end = Date.now() + timeoutms;
        for (;;) {
            const value = await this.evaluate(expression);
            if (value) return value;
            if (Date.now() > end) throw new Error(`still false after ${timeoutms} ms: ${expression}\n${this.console.join('\n')}`);
            await new Promise((r) => setTimeout(r, 50));
        }
    }

    mouse(type, x, y, extra = {}) {
        return this.send('Input.dispatchMouseEvent', { type, x, y, ...extra });
    }

    // A screenshot of the viewport as RGBA rows.
    async screenshot() {
        const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
        return decodepng(Buffer.from(data, 'base64'));
    }
}

// {width, height, rgba} of an 8-bit RGB or RGBA PNG, as Chromium writes them.
export function decodepng(png) {
    if (png.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG');
    let p = 8, width = 0, height = 0, colortype = 0;
    const idat = [];
    while (p < png.length) {
        const length = png.readUInt32BE(p);
        const type = png.toString('latin1', p + 4, p + 8);
        const body = png.subarray(p + 8, p + 8 + length);
        if (type === 'IHDR') {
            width = body.readUInt32BE(0);
            height = body.readUInt32BE(4);
            colortype = body[9];
            if (body[8] !== 8 || (colortype !== 2 && colortype !== 6) || body[12] !== 0)
                throw new Error(`PNG of depth ${body[8]}, colour type ${colortype}, interlace ${body[12]}`);
        } else if (type === 'IDAT') idat.push(body);
        p += 12 + length;
    }
    const channels = colortype === 6 ? 4 : 3;
    const raw = inflateSync(Buffer.concat(idat));
    const stride = width * channels;
    const rows = Buffer.alloc(stride * height);
    for (let y = 0; y < height; ++y) {
        const filter = raw[y * (stride + 1)];
        const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        for (let i = 0; i < stride; ++i) {
            const a = i >= channels ? rows[y * stride + i - channels] : 0;
            const b = y > 0 ? rows[(y - 1) * stride + i] : 0;
            const c = y > 0 && i >= channels ? rows[(y - 1) * stride + i - channels] : 0;
            let predicted = 0;
            if (filter === 1) predicted = a;
            else if (filter === 2) predicted = b;
            else if (filter === 3) predicted = (a + b) >> 1;
            else if (filter === 4) {
                const q = a + b - c, pa = Math.abs(q - a), pb = Math.abs(q - b), pc = Math.abs(q - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            } else if (filter !== 0) throw new Error(`PNG filter ${filter}`);
            rows[y * stride + i] = (line[i] + predicted) & 255;
        }
    }
    const rgba = Buffer.alloc(width * height * 4);
    for (let i = 0; i < width * height; ++i) {
        rgba[4 * i] = rows[i * channels];
        rgba[4 * i + 1] = rows[i * channels + 1];
        rgba[4 * i + 2] = rows[i * channels + 2];
        rgba[4 * i + 3] = channels === 4 ? rows[i * channels + 3] : 255;
    }
    return { width, height, rgba };
}

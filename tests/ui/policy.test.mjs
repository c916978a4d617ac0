// The page as the program packs and serves it: the decoded files and the Content-Security-Policy
// header that the program builds (written out by the test build's dump_page), in Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from './harness.mjs';

const dumpPage = process.env.TWVPN_DUMP_PAGE;
const skip = !dumpPage && 'TWVPN_DUMP_PAGE does not name the dump_page program (ctest sets it)';

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

let folder;
let policy;
let server;
let base;
let browser;

before(async () => {
  if (skip) return;
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'twvpn-policy-'));
  execFileSync(dumpPage, [folder, 'ipc:', 'http://ipc.localhost']);
  policy = fs.readFileSync(path.join(folder, 'policy.txt'), 'utf8');
  // A copy of the page with what the policy must refuse or allow added to it.
  const page = fs.readFileSync(path.join(folder, 'index.html'), 'utf8');
  fs.writeFileSync(path.join(folder, 'probe.html'), page.replace('<script src="app.js"></script>',
    '<script>window.inlineRan = true;</script>\n' +
    '<button id="handler" onclick="window.handlerRan = true">h</button>\n' +
    '<div id="styled" style="width: 37px; height: 3px"></div>\n' +
    `<img id="pixel" src="${PIXEL}">\n` +
    '<script src="app.js"></script>'));
  server = http.createServer((req, res) => {
    const name = req.url.split('?')[0].slice(1);
    const type = TYPES[path.extname(name)];
    if (!type || name.includes('/') || !fs.existsSync(path.join(folder, name))) {
      res.writeHead(404).end();
      return;
    }
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (type.startsWith('text/html')) headers['content-security-policy'] = policy;
    res.writeHead(200, headers).end(fs.readFileSync(path.join(folder, name)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}/`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  if (folder) fs.rmSync(folder, { recursive: true, force: true });
});

async function open(name) {
  const context = await browser.newContext({ viewport: { width: 400, height: 660 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(() => {
    window.violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.violations.push(e.effectiveDirective));
  });
  await page.goto(base + name);
  // Without the shell's page API the script answers from its browser-only stand-in and shows
  // the sign-in screen: the packed script ran.
  await page.waitForSelector('#signin:not([hidden])', { timeout: 5000 });
  return { context, page, errors };
}

test('the policy is the fixed text, the IPC origins and the script hash', { skip }, () => {
  assert.match(policy, /^default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: http:\/\/ipc\.localhost; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/);
});

test('the packed page runs under its policy with nothing refused', { skip }, async () => {
  const { context, page, errors } = await open('index.html');
  assert.equal(await page.textContent('#si-go'), 'Нэвтрэх');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), 'clip');
  assert.deepEqual(await page.evaluate(() => window.violations), []);
  await context.close();
  assert.deepEqual(errors, []);
});

test('inline scripts and handlers do not run; style attributes and data: images do; no fetch leaves the page', { skip }, async () => {
  const { context, page } = await open('probe.html');
  assert.equal(await page.evaluate(() => window.inlineRan), undefined);
  await page.evaluate(() => document.getElementById('handler').click());
  assert.equal(await page.evaluate(() => window.handlerRan), undefined);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('styled')).width), '37px');
  assert.equal(await page.evaluate(() => document.getElementById('pixel').naturalWidth), 1);
  const reached = await page.evaluate(() => Promise.all([
    fetch('/app.css').then(() => 'loaded', () => 'blocked'),
    fetch('https://tarnwickel.mn/').then(() => 'loaded', () => 'blocked'),
    new Promise((resolve) => {
      const xhr = new XMLHttpRequest();
      xhr.onload = () => resolve('loaded');
      xhr.onerror = () => resolve('blocked');
      try { xhr.open('GET', '/app.js'); xhr.send(); } catch { resolve('blocked'); }
    }),
  ]));
  assert.deepEqual(reached, ['blocked', 'blocked', 'blocked']);
  const violations = await page.evaluate(() => window.violations);
  assert.deepEqual([...new Set(violations)].sort(), ['connect-src', 'script-src-attr', 'script-src-elem']);
  await context.close();
});

// Shared set-up for the page tests and the screenshot script: serves the real ui/ files from a
// loopback server under the product's content-security policy, drives Debian's chromium through
// playwright-core, and injects a fake page API that records calls and answers as a test says.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const UI_DIR = fileURLToPath(new URL('../../ui/', import.meta.url));

// The shell fills connect-src with its own IPC origins; any placeholder that is not the page's
// own origin shows the same thing: the page may reach nothing over the network.
export const CSP =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";

const FILES = {
  '/index.html': 'text/html; charset=utf-8',
  '/app.js': 'text/javascript; charset=utf-8',
  '/app.css': 'text/css; charset=utf-8',
};

export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const key = req.url === '/' ? '/index.html' : req.url.split('?')[0];
    const type = FILES[key];
    if (!type) {
      res.writeHead(404).end();
      return;
    }
    const body = await fs.readFile(path.join(UI_DIR, key.slice(1)));
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    if (key === '/index.html') headers['content-security-policy'] = CSP;
    res.writeHead(200, headers).end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// playwright's launch() gives every browser a fresh temporary profile of its own.
export function launchBrowser() {
  const args = [
    '--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
}

// Runs in the page before its own script. Standing answers ({ ok } or { err }) settle a call at
// once; a command without one stays pending until the test settles it. listen: 'now' subscribes
// at once; 'held' leaves each subscription pending (its handler receives nothing) until the test
// completes it, as a native round trip would; 'throws' and 'rejects' fail it.
function installFakeApi({ answers, listen }) {
  const calls = [];
  const pending = [];
  const handlers = {};
  const listens = [];
  const held = [];
  const record = (name) => () => {
    calls.push({ name, args: null });
    return Promise.resolve();
  };
  window.__fake = {
    calls,
    answers,
    pending: () => pending.map((p) => p.name),
    settle(name, ok, value) {
      const i = pending.findIndex((p) => p.name === name);
      if (i < 0) throw new Error('no pending call ' + name);
      const [p] = pending.splice(i, 1);
      (ok ? p.resolve : p.reject)(value);
    },
    emit(event, payload) {
      for (const h of handlers[event] || []) h(payload);
    },
    listens,
    subscribe(event) {
      const i = held.findIndex((h) => h.event === event);
      if (i < 0) throw new Error('no pending listen ' + event);
      held.splice(i, 1)[0].complete();
    },
  };
  window.__TWVPN__ = {
    invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args ?? null)) });
      return new Promise((resolve, reject) => {
        const a = window.__fake.answers[name];
        if (a && 'ok' in a) resolve(JSON.parse(JSON.stringify(a.ok)));
        else if (a && 'err' in a) reject(a.err);
        else pending.push({ name, resolve, reject });
      });
    },
    listen(event, handler) {
      listens.push(event);
      if (listen === 'throws') throw new Error('no events');
      if (listen === 'rejects') return Promise.reject(new Error('no events'));
      const register = () => {
        (handlers[event] ||= []).push(handler);
        return () => {};
      };
      if (listen === 'held') return new Promise((resolve) => held.push({ event, complete: () => resolve(register()) }));
      return Promise.resolve(register());
    },
    window: { minimize: record('window.minimize'), hide: record('window.hide'), startDragging: record('window.startDragging') },
  };
}

function watchPolicy() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
}

export function makeView(over = {}) {
  return { signed_in: true, active: true, expires_at: null, connected: false, mode: 'tun', lang: 'mn', ...over };
}

export class PageUnderTest {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.errors = [];
    page.on('pageerror', (e) => this.errors.push(String(e)));
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  // [name, args] of every call so far; page API window calls have null args.
  async calls(name) {
    const all = await this.page.evaluate(() => window.__fake.calls);
    return all.filter((c) => !name || c.name === name).map((c) => [c.name, c.args]);
  }

  answer(name, answer) {
    return this.page.evaluate(([n, a]) => {
      if (a === null) delete window.__fake.answers[n];
      else window.__fake.answers[n] = a;
    }, [name, answer]);
  }

  resolve(name, value) {
    return this.page.evaluate(([n, v]) => window.__fake.settle(n, true, v), [name, value]);
  }

  reject(name, value) {
    return this.page.evaluate(([n, v]) => window.__fake.settle(n, false, v), [name, value]);
  }

  pending() {
    return this.page.evaluate(() => window.__fake.pending());
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
  }

  // The events the page has asked to listen to, in order.
  listens() {
    return this.page.evaluate(() => window.__fake.listens);
  }

  // Completes a subscription held back by the option listen: 'held'.
  subscribe(event) {
    return this.page.evaluate((e) => window.__fake.subscribe(e), event);
  }

  bodyClasses() {
    return this.page.evaluate(() => [...document.body.classList].sort().join(' '));
  }

  // What a person sees, in one read.
  state() {
    return this.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        signin: !$('signin').hidden,
        home: !$('home').hidden,
        body: [...document.body.classList].sort().join(' '),
        main: $('st-main').textContent,
        sub: $('st-sub').textContent,
        err: $('err').textContent,
        siErr: $('si-err').textContent,
        power: $('power').disabled ? 'disabled' : 'enabled',
        until: $('a-until').textContent,
        left: $('a-left').textContent,
        bad: $('acct').classList.contains('bad'),
        mode: document.querySelector('.mode [aria-checked="true"]')?.dataset.mode ?? null,
        langButton: $('lang').textContent,
        htmlLang: document.documentElement.getAttribute('lang'),
      };
    });
  }

  violations() {
    return this.page.evaluate(() => window.__violations);
  }

  async close() {
    await this.context.close();
    if (this.errors.length) throw new Error('errors in the page: ' + this.errors.join('; '));
  }
}

// Opens the page. answers: standing answers of the fake page API, or false for no page API at
// all; listen: how its listen behaves (see installFakeApi). beforeLoad(page) runs before
// navigation, e.g. to install a fake clock.
export async function openPage(browser, url, { answers = {}, listen = 'now', beforeLoad, timezoneId = 'Asia/Ulaanbaatar' } = {}) {
  const context = await browser.newContext({ viewport: { width: 400, height: 660 }, timezoneId });
  const page = await context.newPage();
  const put = new PageUnderTest(context, page);
  await page.addInitScript(watchPolicy);
  if (answers !== false) await page.addInitScript(installFakeApi, { answers, listen });
  if (beforeLoad) await beforeLoad(page);
  await page.goto(url);
  return put;
}

// One server and one browser per test file; withPage opens a fresh context for each test and
// fails the test on any uncaught error in the page.
export function useBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  env.withPage = async (opts, body) => {
    const put = await openPage(env.browser, env.server.url, opts);
    let failed = true;
    try {
      await body(put);
      failed = false;
    } finally {
      if (failed) await put.context.close();
      else await put.close();
    }
  };
  return env;
}

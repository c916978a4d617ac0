// Screenshots of each screen and state at the window's size, for looking at.
// Usage: node tests/ui/screenshots.mjs [outdir]   (default: build/screenshots under the repo root)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, launchBrowser, openPage, makeView } from './harness.mjs';

const repo = fileURLToPath(new URL('../../', import.meta.url));
const outDir = path.resolve(process.argv[2] ?? path.join(repo, 'build', 'screenshots'));
fs.mkdirSync(outDir, { recursive: true });

const NOW = Date.UTC(2026, 0, 5, 4, 0, 0);
const nowSecs = NOW / 1000;
const signedOut = { signed_in: false, active: false, expires_at: null, connected: false, mode: 'tun', lang: 'mn' };
const idle = makeView({ expires_at: nowSecs + 23 * 86400 + 3600 });
const ip = { ip: '203.0.113.24', country: 'Mongolia', city: 'Ulaanbaatar' };

const shots = [
  { name: 'signin-mn', answers: { get_state: { ok: signedOut } } },
  { name: 'signin-en', answers: { get_state: { ok: { ...signedOut, lang: 'en' } } } },
  { name: 'home-idle', answers: { get_state: { ok: idle }, refresh: { ok: idle } } },
  {
    name: 'home-busy',
    answers: { get_state: { ok: idle }, refresh: { ok: idle } },
    act: (put) => put.page.click('#power'),
  },
  {
    name: 'home-connected',
    answers: {
      get_state: { ok: { ...idle, connected: true, mode: 'proxy' } },
      refresh: { ok: { ...idle, connected: true, mode: 'proxy' } },
      check_ip: { ok: ip },
    },
    act: (put) => put.page.clock.fastForward('12:34'),
  },
  {
    name: 'home-expired',
    answers: {
      get_state: { ok: makeView({ active: false, expires_at: nowSecs - 2 * 86400 }) },
      refresh: { err: 'network' },
    },
  },
];

const server = await startServer();
const browser = await launchBrowser();
try {
  for (const shot of shots) {
    const put = await openPage(browser, server.url, {
      answers: shot.answers,
      beforeLoad: (page) => page.clock.install({ time: NOW }),
    });
    await put.page.clock.pauseAt(NOW + 1000);
    if (shot.act) await shot.act(put);
    const file = path.join(outDir, shot.name + '.png');
    await put.page.screenshot({ path: file, animations: 'disabled' });
    await put.close();
    console.log(file);
  }
} finally {
  await browser.close();
  await server.close();
}

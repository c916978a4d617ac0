// The page opened in a plain browser, without the shell's page API: the stand-in answers from
// local storage, and the close button shows a transient message instead of hiding a window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser } from './harness.mjs';

const env = useBrowser();
const noApi = { answers: false };

test('stand-in: signs in, connects and remembers its record across reloads', async () => {
  await env.withPage(noApi, async (put) => {
    const { page } = put;
    const until = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 15000 });
    await until(() => !document.getElementById('signin').hidden);
    assert.equal(await put.text('#signin h1'), 'Тавтай морил');

    await page.fill('#si-input', 'https://tarnwickel.mn/k/short-ab12');
    await page.click('#si-go');
    await until(() => document.getElementById('si-err').textContent !== '');
    assert.equal((await put.state()).siErr, 'Холбоос буруу байна. Хувийн хуудасныхаа хаягийг бүтнээр нь хуулна уу.');

    await page.fill('#si-input', 'https://tarnwickel.mn/k/Abc123Def456');
    await page.click('#si-go');
    await until(() => !document.getElementById('home').hidden);
    let s = await put.state();
    assert.deepEqual({ left: s.left, bad: s.bad, main: s.main, mode: s.mode }, { left: '30 хоног', bad: false, main: 'Холбогдоогүй', mode: 'tun' });

    await page.click('#power');
    assert.equal((await put.state()).body, 'busy');
    await until(() => document.body.classList.contains('on'));
    await until(() => document.getElementById('st-sub').textContent.includes('Ulaanbaatar'));
    assert.match((await put.state()).sub, /^\u25CF Ulaanbaatar, Mongolia \u00B7 \d+\.\d+\.\d+\.\d+ \u00B7 \d\d:\d\d:\d\d$/);

    await page.click('#lang');
    await until(() => document.documentElement.lang === 'en');
    const record = await page.evaluate(() => JSON.parse(localStorage.getItem('twvpn-mock')));
    assert.equal(record.lang, 'en');

    await page.reload();
    await until(() => !document.getElementById('home').hidden);
    s = await put.state();
    assert.deepEqual({ main: s.main, htmlLang: s.htmlLang, left: s.left }, { main: 'Connected', htmlLang: 'en', left: '30 days' });

    await page.click('#power');
    await until(() => !document.body.classList.contains('on'));
    await page.click('#signout');
    await until(() => !document.getElementById('signin').hidden);
    assert.equal(await put.text('#signin h1'), 'Welcome', 'sign-out keeps the language');
  });
});

test('stand-in: close shows the tray message for 2.2 s, and a second close restarts that time', async () => {
  await env.withPage({ ...noApi, beforeLoad: (page) => page.clock.install({ time: Date.UTC(2026, 0, 5) }) }, async (put) => {
    const { page } = put;
    await page.waitForFunction(() => !document.getElementById('signin').hidden);
    await page.clock.pauseAt(Date.UTC(2026, 0, 5, 0, 1));
    const shown = () => page.evaluate(() => document.querySelector('.toast')?.classList.contains('show') ?? false);

    await page.click('#min'); // nothing to minimise in a browser
    assert.equal(await page.locator('.toast').count(), 0);
    await page.click('#close');
    assert.equal(await shown(), true);
    assert.equal(await put.text('.toast'), 'Апп tray-д ажилласаар байна');
    await page.clock.runFor(2000);
    await page.click('#close');
    await page.clock.runFor(2000);
    assert.equal(await shown(), true, 'the second message has its own 2.2 s');
    await page.clock.runFor(300);
    assert.equal(await shown(), false);
    assert.equal(await page.locator('.toast').count(), 1, 'one message element, reused');
  });
});

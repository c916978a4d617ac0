// How the page draws a StateView and the events it gets: language, account card, status,
// IP line, connection clock and error texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, makeView } from './harness.mjs';

const env = useBrowser();

// 2026-01-04 20:00 UTC, already 2026-01-05 in Ulaanbaatar (UTC+8), the tests' time zone.
const NOW = Date.UTC(2026, 0, 4, 20, 0, 0);
const SEC = NOW / 1000;
const DAY = 86400;

const signedOut = { signed_in: false, active: false, expires_at: null, connected: false, mode: 'tun', lang: 'mn' };
const E_CORE_FAILED = 'VPN эхэлсэнгүй. Дахин оролдоно уу.';

test('language: empty and unknown codes fall back to Mongolian; the button offers the other one', async () => {
  await env.withPage({ answers: { get_state: { ok: signedOut } } }, async (put) => {
    const cases = [
      { lang: '', title: 'Тавтай морил', button: 'EN', htmlLang: '', sends: 'en' },
      { lang: 'fr', title: 'Тавтай морил', button: 'EN', htmlLang: 'fr', sends: 'en' },
      { lang: 'mn', title: 'Тавтай морил', button: 'EN', htmlLang: 'mn', sends: 'en' },
      { lang: 'en', title: 'Welcome', button: 'MN', htmlLang: 'en', sends: 'mn' },
      { lang: 'EN', title: 'Тавтай морил', button: 'EN', htmlLang: 'EN', sends: 'en' },
      { lang: 'constructor', title: 'Тавтай морил', button: 'EN', htmlLang: 'constructor', sends: 'en' },
    ];
    for (const c of cases) {
      await put.emit('state', { ...signedOut, lang: c.lang });
      const s = await put.state();
      assert.equal(await put.text('#signin h1'), c.title, c.lang);
      assert.equal(s.langButton, c.button, c.lang);
      assert.equal(s.htmlLang, c.htmlLang, c.lang);
      assert.equal(await put.page.getAttribute('#si-input', 'placeholder'), 'https://tarnwickel.mn/k/\u2026');
      await put.page.click('#lang');
      const sent = await put.calls('set_lang');
      assert.deepEqual(sent.at(-1), ['set_lang', { lang: c.sends }], c.lang);
    }
    // The answer redraws every text at once, the home screen's included.
    await put.resolve('set_lang', makeView({ lang: 'en', expires_at: SEC + 10 * DAY }));
    assert.equal(await put.text('#si-go'), 'Sign in');
    assert.equal(await put.text('.mode [data-mode="proxy"] b'), 'Browser only');
    assert.equal(await put.text('#signout'), 'Sign out');
  });
});

test('account card: days left round up, never drop below zero, and turn bad at three or fewer', async () => {
  await env.withPage({
    answers: { get_state: { ok: signedOut } },
    beforeLoad: (page) => page.clock.setFixedTime(NOW),
  }, async (put) => {
    const cases = [
      { name: 'no expiry', expires_at: null, until: '\u2014', left: '0 хоног', bad: true },
      { name: 'one second ahead', expires_at: SEC + 1, until: '2026.01.05', left: '1 хоног', bad: true },
      { name: 'exactly three days', expires_at: SEC + 3 * DAY, until: '2026.01.08', left: '3 хоног', bad: true },
      { name: 'three days and a second', expires_at: SEC + 3 * DAY + 1, until: '2026.01.08', left: '4 хоног', bad: false },
      { name: 'in the past', expires_at: SEC - 10, active: false, until: '2026.01.05', left: '0 хоног', bad: true },
      { name: 'English', lang: 'en', expires_at: SEC + 3 * DAY + 1, until: '8 Jan 2026', left: '4 days', bad: false },
      { name: 'English, no expiry', lang: 'en', expires_at: null, until: '\u2014', left: '0 days', bad: true },
    ];
    for (const c of cases) {
      await put.emit('state', makeView({ expires_at: c.expires_at, active: c.active ?? true, lang: c.lang ?? 'mn' }));
      const s = await put.state();
      assert.deepEqual({ until: s.until, left: s.left, bad: s.bad }, { until: c.until, left: c.left, bad: c.bad }, c.name);
    }
  });
});

test('status: dead, idle and dead while still connected', async () => {
  await env.withPage({
    answers: { get_state: { ok: signedOut }, check_ip: { err: 'network' } },
    beforeLoad: (page) => page.clock.setFixedTime(NOW),
  }, async (put) => {
    const cases = [
      {
        name: 'dead',
        view: { active: false, expires_at: SEC - 1 },
        want: { main: 'Хугацаа дууссан', sub: 'Эрхээ сунгаад дахин холбогдоно', power: 'disabled', body: 'dead', bad: true },
      },
      {
        name: 'idle',
        view: { expires_at: SEC + 30 * DAY },
        want: { main: 'Холбогдоогүй', sub: 'Товчийг дарж холбогдоно', power: 'enabled', body: '', bad: false },
      },
      {
        name: 'dead and connected',
        view: { active: false, expires_at: SEC - 1, connected: true },
        want: { main: 'Холбогдсон', sub: '\u25CF Монгол IP \u00B7 00:00:00', power: 'disabled', body: 'dead on', bad: true },
      },
    ];
    for (const c of cases) {
      await put.emit('state', makeView(c.view));
      const s = await put.state();
      assert.equal(s.home, true, c.name);
      assert.deepEqual({ main: s.main, sub: s.sub, power: s.power, body: s.body, bad: s.bad }, c.want, c.name);
    }
    assert.equal(await put.page.locator('#st-sub span.ok').textContent(), '\u25CF ');
  });
});

test('IP line: built from the check_ip answer, as text, only for the current connection', async () => {
  await env.withPage({
    answers: { get_state: { ok: makeView() }, refresh: { ok: makeView() } },
    beforeLoad: (page) => page.clock.setFixedTime(NOW),
  }, async (put) => {
    const off = makeView();
    const on = makeView({ connected: true });
    const cases = [
      { info: { city: 'Ulaanbaatar', country: 'Mongolia', ip: '203.0.113.7' }, line: 'Ulaanbaatar, Mongolia \u00B7 203.0.113.7' },
      { info: { country: 'Mongolia', ip: '203.0.113.7' }, line: 'Mongolia \u00B7 203.0.113.7' },
      { info: { city: 'Darkhan', country: 'Mongolia' }, line: 'Монгол IP' },
      { info: { city: 'Darkhan', country: 'Mongolia', ip: '' }, line: 'Монгол IP' },
      { error: 'network', line: 'Монгол IP' },
      { info: { city: '<b>x</b>', country: '<img src=x>', ip: '1.2.3.4' }, line: '<b>x</b>, <img src=x> \u00B7 1.2.3.4' },
    ];
    for (const c of cases) {
      await put.emit('state', off);
      await put.emit('state', on);
      assert.deepEqual(await put.pending(), ['check_ip']);
      if (c.error) await put.reject('check_ip', c.error);
      else await put.resolve('check_ip', c.info);
      const s = await put.state();
      assert.equal(s.sub, `\u25CF ${c.line} \u00B7 00:00:00`, JSON.stringify(c));
      assert.equal(await put.page.locator('#st-sub *').count(), 1, 'only the dot is an element');
    }

    // A view that stays connected keeps the line and asks nothing new.
    const asked = (await put.calls('check_ip')).length;
    await put.emit('state', { ...on, mode: 'proxy' });
    assert.equal((await put.calls('check_ip')).length, asked);
    assert.match((await put.state()).sub, /<b>x<\/b>/);

    // An answer that arrives after its connection ended must not label the next one.
    await put.emit('state', off);
    await put.emit('state', on);
    await put.emit('state', off);
    await put.emit('state', on);
    await put.resolve('check_ip', { city: 'Old', country: 'Mongolia', ip: '198.51.100.1' });
    assert.equal((await put.state()).sub, '\u25CF Монгол IP \u00B7 00:00:00');
    await put.resolve('check_ip', { city: 'New', country: 'Mongolia', ip: '198.51.100.2' });
    assert.equal((await put.state()).sub, '\u25CF New, Mongolia \u00B7 198.51.100.2 \u00B7 00:00:00');
  });
});

test('clock: counts past 100 hours, and stops when the core dies, before the error shows', async () => {
  await env.withPage({
    answers: { get_state: { ok: signedOut }, check_ip: { err: 'network' } },
    beforeLoad: (page) => page.clock.install({ time: NOW }),
  }, async (put) => {
    await put.page.clock.pauseAt(NOW + 10_000);
    await put.emit('state', makeView({ connected: true, expires_at: SEC + 30 * DAY }));
    assert.equal((await put.state()).sub, '\u25CF Монгол IP \u00B7 00:00:00');
    await put.page.clock.runFor(3_661_000);
    assert.equal((await put.state()).sub, '\u25CF Монгол IP \u00B7 01:01:01');
    // A reconnect for a mode change answers with a view that is still connected: same clock.
    await put.emit('state', makeView({ connected: true, mode: 'proxy', expires_at: SEC + 30 * DAY }));
    assert.equal((await put.state()).sub, '\u25CF Монгол IP \u00B7 01:01:01');
    await put.page.clock.fastForward(100 * 3600_000 - 3_661_000);
    assert.equal((await put.state()).sub, '\u25CF Монгол IP \u00B7 100:00:00');

    // The watchdog's order: a view that is no longer connected, then the core's error.
    await put.emit('state', makeView({ expires_at: SEC + 30 * DAY }));
    await put.emit('error', 'core_failed:\u001b[31mFATAL\u001b[0m[0000] start service: <b>tun</b> busy');
    await put.page.clock.runFor(5000);
    const s = await put.state();
    assert.deepEqual(
      { main: s.main, sub: s.sub, err: s.err, body: s.body },
      { main: 'Холбогдоогүй', sub: 'Товчийг дарж холбогдоно', err: E_CORE_FAILED, body: '' },
    );

    // Same order when the subscription has run out meanwhile.
    await put.emit('state', makeView({ connected: true, expires_at: SEC + 30 * DAY }));
    await put.emit('state', makeView({ active: false, expires_at: SEC - 1 }));
    await put.emit('error', 'core_failed:');
    const d = await put.state();
    assert.deepEqual({ main: d.main, err: d.err, body: d.body }, { main: 'Хугацаа дууссан', err: E_CORE_FAILED, body: 'dead' });
  });
});

test('error texts: known codes have their own, anything else is the core failure text', async () => {
  await env.withPage({ answers: { get_state: { ok: signedOut } } }, async (put) => {
    // An error on the sign-in screen lands in the home screen's line and shows after sign-in.
    await put.emit('error', 'network');
    await put.emit('state', makeView());
    assert.equal((await put.state()).err, 'Сервертэй холбогдож чадсангүй. Интернэтээ шалгана уу.');

    const cases = [
      ['bad_link', 'Холбоос буруу байна. Хувийн хуудасныхаа хаягийг бүтнээр нь хуулна уу.'],
      ['not_found', 'Ийм эрх олдсонгүй.'],
      ['expired', 'Эрхийн хугацаа дууссан байна.'],
      ['core_missing', 'VPN цөм олдсонгүй. Аппыг дахин суулгана уу.'],
      ['proxy_failed', 'Windows-ийн proxy тохиргоог өөрчилж чадсангүй.'],
      ['network:timed out', 'Сервертэй холбогдож чадсангүй. Интернэтээ шалгана уу.'],
      ['core_failed', E_CORE_FAILED],
      ['core_failed:ERROR[0001] dial tcp: <i>refused</i>', E_CORE_FAILED],
      ['signed_out', E_CORE_FAILED],
      ['', E_CORE_FAILED],
      [null, E_CORE_FAILED],
      ['Network', E_CORE_FAILED],
      ['command set_mode missing required key mode', E_CORE_FAILED],
      [{ code: 'network' }, E_CORE_FAILED],
    ];
    for (const [code, text] of cases) {
      await put.emit('error', code);
      assert.equal((await put.state()).err, text, JSON.stringify(code));
    }
    await put.emit('state', makeView({ lang: 'en' }));
    await put.emit('error', 'core_failed:FATAL[0000] x');
    assert.equal((await put.state()).err, 'The VPN did not start. Please try again.');
    await put.emit('error', 'proxy_failed');
    assert.equal((await put.state()).err, 'Could not change the Windows proxy setting.');
  });
});

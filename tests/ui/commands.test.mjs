// What the page asks the native side when it starts and when the user acts, and how it takes
// the answers: start-up, sign-in, the power button with its busy rules, modes, the other buttons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, makeView } from './harness.mjs';

const env = useBrowser();

const signedOut = { signed_in: false, active: false, expires_at: null, connected: false, mode: 'tun', lang: 'mn' };
const idle = makeView();
const on = makeView({ connected: true });
const E_CORE_FAILED = 'VPN эхэлсэнгүй. Дахин оролдоно уу.';
const E_BAD_LINK = 'Холбоос буруу байна. Хувийн хуудасныхаа хаягийг бүтнээр нь хуулна уу.';

test('start: get_state first, refresh only when signed in, and their failures show nothing', async () => {
  await env.withPage({ answers: { get_state: { ok: signedOut } } }, async (put) => {
    assert.deepEqual(await put.calls(), [['get_state', {}]]);
    assert.deepEqual((await put.state()).signin, true);
  });

  await env.withPage({ answers: { get_state: { ok: idle } } }, async (put) => {
    assert.deepEqual(await put.calls(), [['get_state', {}], ['refresh', {}]]);
    await put.resolve('refresh', makeView({ active: false }));
    assert.equal((await put.state()).main, 'Хугацаа дууссан');
  });

  await env.withPage({ answers: { get_state: { ok: idle }, refresh: { err: 'network' } } }, async (put) => {
    const s = await put.state();
    assert.deepEqual({ home: s.home, main: s.main, err: s.err }, { home: true, main: 'Холбогдоогүй', err: '' });
  });

  // Without a view: both screens stay hidden until a "state" event brings one.
  await env.withPage({ answers: { get_state: { err: 'core_failed' } } }, async (put) => {
    const s = await put.state();
    assert.deepEqual({ signin: s.signin, home: s.home, body: s.body, err: s.err }, { signin: false, home: false, body: '', err: '' });
    assert.equal(await put.page.isVisible('header.title'), true);
    await put.page.click('#lang'); // no view yet: asks for English
    assert.deepEqual((await put.calls('set_lang')).at(-1), ['set_lang', { lang: 'en' }]);
    await put.emit('state', idle);
    assert.equal((await put.state()).home, true);
  });
});

test('start: listens to "state" and "error" before get_state; a failing listen costs only its event', async () => {
  // Subscriptions that complete only later, as through a native shell: get_state waits for both,
  // so a push that follows its answer reaches the page.
  await env.withPage({ answers: { get_state: { ok: idle } }, listen: 'held' }, async (put) => {
    assert.deepEqual(await put.listens(), ['state', 'error']);
    assert.deepEqual(await put.calls(), []);
    await put.subscribe('error');
    assert.deepEqual(await put.calls(), []);
    await put.subscribe('state');
    assert.deepEqual(await put.calls(), [['get_state', {}], ['refresh', {}]]);
    await put.emit('state', makeView({ lang: 'en' }));
    await put.emit('error', 'network');
    const s = await put.state();
    assert.deepEqual({ home: s.home, langButton: s.langButton, err: s.err },
      { home: true, langButton: 'MN', err: 'Could not reach the server. Check your internet.' });
  });

  for (const listen of ['throws', 'rejects']) {
    await env.withPage({ answers: { get_state: { ok: idle } }, listen }, async (put) => {
      assert.deepEqual(await put.listens(), ['state', 'error'], listen);
      assert.deepEqual(await put.calls(), [['get_state', {}], ['refresh', {}]], listen);
      assert.equal((await put.state()).home, true, listen);
    });
  }
});

test('sign-in: sends the input as typed, shows the error in its own line, keeps the input', async () => {
  await env.withPage({ answers: { get_state: { ok: signedOut } } }, async (put) => {
    const typed = '  https://tarnwickel.mn/k/AbC123xyz789  ';
    await put.page.fill('#si-input', typed);
    await put.page.press('#si-input', 'Enter');
    assert.deepEqual((await put.calls('sign_in')).at(-1), ['sign_in', { input: typed }]);
    assert.equal(await put.page.isDisabled('#si-go'), true, 'the button waits for the answer');

    await put.reject('sign_in', 'bad_link');
    let s = await put.state();
    assert.deepEqual({ siErr: s.siErr, err: s.err, signin: s.signin }, { siErr: E_BAD_LINK, err: '', signin: true });
    assert.equal(await put.page.isDisabled('#si-go'), false);
    assert.equal(await put.page.inputValue('#si-input'), typed);

    await put.page.click('#si-go');
    assert.equal((await put.state()).siErr, '', 'a new try clears the old error');
    await put.reject('sign_in', 'network:server 502 Bad Gateway');
    assert.equal((await put.state()).siErr, 'Сервертэй холбогдож чадсангүй. Интернэтээ шалгана уу.');

    await put.page.click('#si-go');
    await put.resolve('sign_in', idle);
    s = await put.state();
    assert.deepEqual({ signin: s.signin, home: s.home, siErr: s.siErr }, { signin: false, home: true, siErr: '' });
    assert.equal(await put.page.inputValue('#si-input'), typed);
    assert.equal((await put.calls('sign_in')).length, 3);
  });
});

test('power: connect is busy until its answer; a state event meanwhile keeps the busy look', async () => {
  await env.withPage({ answers: { get_state: { ok: idle }, refresh: { ok: idle } } }, async (put) => {
    await put.page.click('#power');
    let s = await put.state();
    assert.deepEqual(
      { body: s.body, main: s.main, sub: s.sub, power: s.power },
      { body: 'busy', main: 'Холбогдож байна\u2026', sub: 'Улаанбаатар руу', power: 'disabled' },
    );
    await put.page.click('.mode [data-mode="proxy"]');
    assert.deepEqual(await put.calls('set_mode'), [], 'modes wait while busy');

    // The native side pushes the connected view before it answers the call.
    await put.emit('state', on);
    s = await put.state();
    assert.deepEqual({ body: s.body, main: s.main }, { body: 'busy', main: 'Холбогдож байна\u2026' });
    await put.resolve('connect', on);
    s = await put.state();
    assert.deepEqual({ body: s.body, main: s.main, power: s.power }, { body: 'on', main: 'Холбогдсон', power: 'enabled' });
    assert.equal((await put.calls('check_ip')).length, 1, 'one IP check per connection');

    // Disconnecting is not guarded: each click sends one.
    await put.page.click('#power');
    await put.page.click('#power');
    assert.equal((await put.calls('disconnect')).length, 2);
    assert.equal((await put.state()).body, 'on');
    await put.resolve('disconnect', idle);
    await put.resolve('disconnect', idle);
    assert.equal((await put.state()).main, 'Холбогдоогүй');
    assert.equal((await put.calls('connect')).length, 1);
  });
});

test('power: a failed connect keeps the view and shows the error; the line stays until an answer', async () => {
  await env.withPage({ answers: { get_state: { ok: idle }, refresh: { ok: idle } } }, async (put) => {
    await put.page.click('#power');
    await put.reject('connect', 'core_failed:FATAL[0000] start inbound/tun[tun-in]: configure tun interface');
    let s = await put.state();
    assert.deepEqual(
      { body: s.body, main: s.main, err: s.err, power: s.power },
      { body: '', main: 'Холбогдоогүй', err: E_CORE_FAILED, power: 'enabled' },
    );

    await put.page.click('#power');
    assert.equal((await put.state()).err, E_CORE_FAILED, 'connect leaves the line alone while it runs');
    await put.reject('connect', 'proxy_failed');
    assert.equal((await put.state()).err, 'Windows-ийн proxy тохиргоог өөрчилж чадсангүй.');

    await put.page.click('#power');
    await put.resolve('connect', on);
    s = await put.state();
    assert.deepEqual({ body: s.body, err: s.err }, { body: 'on', err: '' });

    // A failed disconnect goes through the same error line.
    await put.page.click('#power');
    await put.reject('disconnect', 'something odd');
    assert.equal((await put.state()).err, E_CORE_FAILED);
  });
});

test('mode buttons: the selected one sends nothing; only a reconnect makes the page busy', async () => {
  await env.withPage({ answers: { get_state: { ok: idle }, refresh: { ok: idle } } }, async (put) => {
    await put.page.click('.mode [data-mode="tun"]');
    assert.deepEqual(await put.calls('set_mode'), []);

    await put.page.click('.mode [data-mode="proxy"]');
    assert.deepEqual(await put.calls('set_mode'), [['set_mode', { mode: 'proxy' }]]);
    assert.deepEqual((await put.state()).body, '', 'not connected: not busy');
    // A connect started meanwhile must stay guarded after the mode answer.
    await put.page.click('#power');
    await put.resolve('set_mode', makeView({ mode: 'proxy' }));
    let s = await put.state();
    assert.deepEqual({ body: s.body, mode: s.mode, power: s.power }, { body: 'busy', mode: 'proxy', power: 'disabled' });
    await put.resolve('connect', makeView({ mode: 'proxy', connected: true }));
    assert.equal((await put.calls('check_ip')).length, 1);

    // Connected: the change reconnects, busy until the answer; the connection keeps its IP check.
    await put.page.click('.mode [data-mode="tun"]');
    s = await put.state();
    assert.deepEqual({ body: s.body, main: s.main, power: s.power }, { body: 'busy', main: 'Холбогдож байна\u2026', power: 'disabled' });
    await put.resolve('set_mode', on);
    s = await put.state();
    assert.deepEqual({ body: s.body, mode: s.mode, err: s.err }, { body: 'on', mode: 'tun', err: '' });
    assert.equal((await put.calls('check_ip')).length, 1);

    // A failed reconnect: error shown, busy over, the last view kept.
    await put.page.click('.mode [data-mode="proxy"]');
    await put.reject('set_mode', 'expired');
    s = await put.state();
    assert.deepEqual({ body: s.body, mode: s.mode, err: s.err }, { body: 'on', mode: 'tun', err: 'Эрхийн хугацаа дууссан байна.' });
    assert.deepEqual((await put.calls('set_mode')).map((c) => c[1].mode), ['proxy', 'tun', 'proxy']);
  });
});

test('account buttons and sign-out: the right page, errors of open_page never shown', async () => {
  await env.withPage({
    answers: { get_state: { ok: signedOut }, open_page: { err: 'network' } },
  }, async (put) => {
    await put.page.click('#si-buy');
    await put.emit('state', idle);
    await put.page.click('#renew');
    assert.deepEqual(await put.calls('open_page'), [['open_page', { page: 'buy' }], ['open_page', { page: 'account' }]]);
    let s = await put.state();
    assert.deepEqual({ err: s.err, siErr: s.siErr }, { err: '', siErr: '' });

    await put.page.click('#signout');
    assert.deepEqual(await put.calls('sign_out'), [['sign_out', {}]]);
    await put.resolve('sign_out', signedOut);
    s = await put.state();
    assert.deepEqual({ signin: s.signin, home: s.home }, { signin: true, home: false });
  });
});

// The page's only script. It shows what the native side reports and talks to it only through
// the page API that the shell injects before the page loads:
//
//   window.__TWVPN__ = {
//     invoke(name, args) -> Promise   // resolves with the command's JSON result, rejects with its JSON error (usually a string code)
//     listen(event, handler) -> Promise<unlisten function>   // handler(payload): "state" gives a StateView object, "error" a string
//     window: { minimize() -> Promise, hide() -> Promise, startDragging() -> Promise }
//   }
//
// The page itself turns a primary-button press on an element carrying data-drag-region into
// window.startDragging(). Without the object (the page opened in a plain browser) mockInvoke
// answers the commands from local storage.
'use strict';

const SITE = 'https://tarnwickel.mn';

const DICT = {
  mn: {
    'si.eyebrow': 'Монгол VPN',
    'si.title': 'Тавтай морил',
    'si.text': 'Төлбөр төлсний дараа гарсан хувийн хуудасныхаа холбоосыг энд оруулна уу.',
    'si.ph': SITE + '/k/\u2026',
    'si.go': 'Нэвтрэх',
    'si.buy': 'Эрх авах',
    'm.tun': 'Бүх компьютер',
    'm.tun.s': 'Тоглоом, апп, хөтөч',
    'm.proxy': 'Зөвхөн хөтөч',
    'm.proxy.s': 'Proxy тохиргоогоор',
    'a.until': 'Дуусах',
    'a.left': 'Үлдсэн',
    'a.renew': 'Сунгах',
    'a.signout': 'Гарах',
    'a.days': '{x} хоног',
    's.off': 'Холбогдоогүй',
    's.offSub': 'Товчийг дарж холбогдоно',
    's.busy': 'Холбогдож байна\u2026',
    's.busySub': 'Улаанбаатар руу',
    's.on': 'Холбогдсон',
    's.onSub': 'Монгол IP',
    's.dead': 'Хугацаа дууссан',
    's.deadSub': 'Эрхээ сунгаад дахин холбогдоно',
    'e.bad_link': 'Холбоос буруу байна. Хувийн хуудасныхаа хаягийг бүтнээр нь хуулна уу.',
    'e.not_found': 'Ийм эрх олдсонгүй.',
    'e.network': 'Сервертэй холбогдож чадсангүй. Интернэтээ шалгана уу.',
    'e.expired': 'Эрхийн хугацаа дууссан байна.',
    'e.core_missing': 'VPN цөм олдсонгүй. Аппыг дахин суулгана уу.',
    'e.core_failed': 'VPN эхэлсэнгүй. Дахин оролдоно уу.',
    'e.proxy_failed': 'Windows-ийн proxy тохиргоог өөрчилж чадсангүй.',
    't.tray': 'Апп tray-д ажилласаар байна',
  },
  en: {
    'si.eyebrow': 'Mongolian VPN',
    'si.title': 'Welcome',
    'si.text': 'Paste the link to the private page you got after paying.',
    'si.ph': SITE + '/k/\u2026',
    'si.go': 'Sign in',
    'si.buy': 'Get access',
    'm.tun': 'Whole computer',
    'm.tun.s': 'Games, apps, browser',
    'm.proxy': 'Browser only',
    'm.proxy.s': 'Via proxy setting',
    'a.until': 'Valid until',
    'a.left': 'Left',
    'a.renew': 'Extend',
    'a.signout': 'Sign out',
    'a.days': '{x} days',
    's.off': 'Not connected',
    's.offSub': 'Press the button to connect',
    's.busy': 'Connecting\u2026',
    's.busySub': 'to Ulaanbaatar',
    's.on': 'Connected',
    's.onSub': 'Mongolian IP',
    's.dead': 'Expired',
    's.deadSub': 'Extend your access to connect again',
    'e.bad_link': 'That link is not right. Copy the whole address of your private page.',
    'e.not_found': 'No access found for that link.',
    'e.network': 'Could not reach the server. Check your internet.',
    'e.expired': 'Your access has expired.',
    'e.core_missing': 'VPN core missing. Please reinstall the app.',
    'e.core_failed': 'The VPN did not start. Please try again.',
    'e.proxy_failed': 'Could not change the Windows proxy setting.',
    't.tray': 'Still running in the tray',
  },
};

const DAY_MS = 86400000;
const api = window.__TWVPN__;
const $ = (id) => document.getElementById(id);
// Language codes and error codes come from outside: "constructor" must not find Object's.
const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

let view = null;
let busy = false;
let since = null;
let ipLine = '';
let clock = null;
let connections = 0; // counted, so a late check_ip answer can tell whose it is

function currentLang() {
  return view && typeof view.lang === 'string' && view.lang !== '' ? view.lang : 'mn';
}

function t(key, vars) {
  const table = own(DICT, currentLang()) ? DICT[currentLang()] : null;
  let text = table && own(table, key) ? table[key] : own(DICT.mn, key) ? DICT.mn[key] : key;
  for (const [name, value] of Object.entries(vars || {})) {
    // A function replacement keeps "$" in a value from being read as a pattern.
    text = text.replace('{' + name + '}', () => String(value));
  }
  return text;
}

function errText(err) {
  const code = String(err ?? '').split(':')[0];
  return own(DICT.mn, 'e.' + code) ? t('e.' + code) : t('e.core_failed');
}

const pad2 = (n) => String(n).padStart(2, '0');

function fmtDate(secs) {
  const d = new Date(secs * 1000);
  if (view && view.lang === 'en') {
    return d.toLocaleDateString('en-GB', { day: 'numeric', month: 'short', year: 'numeric' });
  }
  return d.getFullYear() + '.' + pad2(d.getMonth() + 1) + '.' + pad2(d.getDate());
}

function elapsed() {
  const secs = since == null ? 0 : Math.max(0, Math.floor((Date.now() - since) / 1000));
  return pad2(Math.floor(secs / 3600)) + ':' + pad2(Math.floor(secs / 60) % 60) + ':' + pad2(secs % 60);
}

function daysLeft() {
  const exp = view.expires_at;
  if (exp == null || exp === 0) return 0;
  return Math.max(0, Math.ceil((exp * 1000 - Date.now()) / DAY_MS));
}

function render() {
  if (!view) return;
  const root = document.documentElement;
  root.setAttribute('lang', view.lang ?? '');
  for (const el of document.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const el of document.querySelectorAll('[data-ph]')) el.placeholder = t(el.dataset.ph);
  $('lang').textContent = view.lang === 'en' ? 'MN' : 'EN';

  const signedIn = !!view.signed_in;
  $('signin').hidden = signedIn;
  $('home').hidden = !signedIn;

  const dead = signedIn && !view.active;
  const body = document.body.classList;
  body.toggle('on', !!view.connected && !busy);
  body.toggle('busy', busy);
  body.toggle('dead', dead);
  if (!signedIn) return;

  const sub = $('st-sub');
  sub.textContent = '';
  let title;
  if (busy) {
    title = 's.busy';
    sub.append(t('s.busySub'));
  } else if (view.connected) {
    title = 's.on';
    const dot = document.createElement('span');
    dot.className = 'ok';
    dot.textContent = '\u25CF ';
    sub.append(dot, (ipLine || t('s.onSub')) + ' \u00B7 ' + elapsed());
  } else if (dead) {
    title = 's.dead';
    sub.append(t('s.deadSub'));
  } else {
    title = 's.off';
    sub.append(t('s.offSub'));
  }
  $('st-main').textContent = t(title);

  $('power').disabled = dead || busy;
  for (const b of document.querySelectorAll('.mode [data-mode]')) {
    b.setAttribute('aria-checked', String(b.dataset.mode === view.mode));
  }

  const days = daysLeft();
  $('a-until').textContent = view.expires_at == null ? '\u2014' : fmtDate(view.expires_at);
  $('a-left').textContent = t('a.days', { x: days });
  $('acct').classList.toggle('bad', dead || days <= 3);
}

function invoke(name, args = {}) {
  if (!api) return mockInvoke(name, args);
  return new Promise((resolve) => resolve(api.invoke(name, args)));
}

function checkIp() {
  const asked = connections;
  invoke('check_ip').then((info) => {
    // An answer that outlived its connection must not label the next one.
    if (asked !== connections || !view || !view.connected || !info || !info.ip) return;
    const city = info.city || '';
    ipLine = city + (city ? ', ' : '') + (info.country || '') + ' \u00B7 ' + info.ip;
    render();
  }, () => {});
}

function setView(v) {
  const wasConnected = !!(view && view.connected);
  view = v;
  if (v.connected && !wasConnected) {
    connections += 1;
    since = Date.now();
    ipLine = '';
    checkIp();
  }
  if (!v.connected) {
    since = null;
    ipLine = '';
  }
  clearInterval(clock);
  clock = v.connected ? setInterval(render, 1000) : null;
  render();
}

function run(name, args, errId = 'err') {
  const line = $(errId);
  line.textContent = '';
  return invoke(name, args).then(setView, (err) => {
    line.textContent = errText(err);
    render();
  });
}

function ignore(promise) {
  promise.catch(() => {});
}

function onPower() {
  if (busy || !view) return;
  if (view.connected) {
    run('disconnect');
    return;
  }
  busy = true;
  render();
  invoke('connect')
    .then((v) => {
      setView(v);
      $('err').textContent = '';
    }, (err) => {
      $('err').textContent = errText(err);
    })
    .finally(() => {
      busy = false;
      render();
    });
}

function onMode(button) {
  const mode = button.dataset.mode;
  if (!view || mode === view.mode || busy) return;
  // Only a reconnect is guarded; clearing busy after a plain mode change could
  // release the guard of a connect that started meanwhile.
  const reconnect = !!view.connected;
  if (reconnect) {
    busy = true;
    render();
  }
  run('set_mode', { mode }).finally(() => {
    if (reconnect) busy = false;
    render();
  });
}

function onSignIn(e) {
  e.preventDefault();
  const go = $('si-go');
  go.disabled = true;
  run('sign_in', { input: $('si-input').value }, 'si-err').finally(() => {
    go.disabled = false;
  });
}

let toastTimer = null;

function toast(text) {
  let el = document.querySelector('.toast');
  if (!el) {
    el = document.createElement('div');
    el.className = 'toast';
    document.body.append(el);
    void el.offsetWidth; // start from the hidden state so the first one slides in too
  }
  el.textContent = text;
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), 2200);
}

// Plain-browser stand-in for the native side, so the page can be worked on without the program.

const MOCK_KEY = 'twvpn-mock';

function mockLoad() {
  try {
    const m = JSON.parse(localStorage.getItem(MOCK_KEY));
    if (m && typeof m === 'object') return m;
  } catch (_) { /* a broken record starts over */ }
  return { signed_in: false, expires_at: null, connected: false, mode: 'tun', lang: 'mn' };
}

function mockView(m) {
  return {
    signed_in: m.signed_in,
    active: m.signed_in && (m.expires_at == null || m.expires_at > Math.floor(Date.now() / 1000)),
    expires_at: m.expires_at,
    connected: m.connected,
    mode: m.mode,
    lang: m.lang,
  };
}

function mockInvoke(name, args) {
  // Each answer works on the record as it is when the delay ends, as the native side would.
  const later = (ms, fn) => new Promise((resolve) => setTimeout(resolve, ms)).then(() => {
    const m = mockLoad();
    const result = fn(m);
    localStorage.setItem(MOCK_KEY, JSON.stringify(m));
    return result === undefined ? mockView(m) : result;
  });
  const connect = (m) => {
    if (!mockView(m).active) throw 'expired';
    m.connected = true;
  };
  switch (name) {
    case 'get_state': return later(0, () => {});
    case 'refresh': return later(300, (m) => { if (!m.signed_in) throw 'signed_out'; });
    case 'sign_in': return later(600, (m) => {
      if (!/[A-Za-z0-9]{12,}/.test(String(args.input))) throw 'bad_link';
      m.signed_in = true;
      m.expires_at = Math.floor(Date.now() / 1000) + 30 * 86400;
    });
    case 'connect': return later(1200, connect);
    case 'disconnect': return later(0, (m) => { m.connected = false; });
    case 'set_mode': return later(mockLoad().connected ? 1200 : 0, (m) => {
      m.mode = args.mode;
      if (m.connected) { m.connected = false; connect(m); }
    });
    case 'set_lang': return later(0, (m) => { m.lang = args.lang === 'en' ? 'en' : 'mn'; });
    case 'sign_out': return later(0, (m) => {
      Object.assign(m, { signed_in: false, expires_at: null, connected: false });
    });
    case 'open_page': return later(0, () => null);
    case 'check_ip': return later(500, () => ({ ip: '203.0.113.24', country: 'Mongolia', city: 'Ulaanbaatar' }));
    default: return Promise.reject('unknown command ' + name);
  }
}

function start() {
  $('power').addEventListener('click', onPower);
  for (const b of document.querySelectorAll('.mode [data-mode]')) {
    b.addEventListener('click', () => onMode(b));
  }
  $('si-form').addEventListener('submit', onSignIn);
  $('si-buy').addEventListener('click', () => ignore(invoke('open_page', { page: 'buy' })));
  $('renew').addEventListener('click', () => ignore(invoke('open_page', { page: 'account' })));
  $('signout').addEventListener('click', () => run('sign_out'));
  $('lang').addEventListener('click', () => {
    run('set_lang', { lang: view && view.lang === 'en' ? 'mn' : 'en' });
  });
  $('min').addEventListener('click', () => {
    if (api) ignore(Promise.resolve().then(() => api.window.minimize()));
  });
  $('close').addEventListener('click', () => {
    if (api) ignore(Promise.resolve().then(() => api.window.hide()));
    else toast(t('t.tray'));
  });
  document.addEventListener('contextmenu', (e) => {
    if (!(e.target instanceof Element && e.target.closest('input'))) e.preventDefault();
  });
  document.addEventListener('mousedown', (e) => {
    // Only the element that carries the attribute drags, never its children.
    if (api && e.button === 0 && e.target instanceof Element && e.target.hasAttribute('data-drag-region')) {
      ignore(Promise.resolve().then(() => api.window.startDragging()));
    }
  });

  // Both subscriptions are in place before get_state, so no push after its answer is lost. A
  // listen that throws or rejects costs only its event.
  const subscribed = api ? [
    new Promise((resolve) => resolve(api.listen('state', (v) => setView(v)))),
    new Promise((resolve) => resolve(api.listen('error', (err) => {
      $('err').textContent = errText(err);
    }))),
  ] : [];
  Promise.allSettled(subscribed).then(() => invoke('get_state')).then((v) => {
    setView(v);
    if (v.signed_in) invoke('refresh').then(setView, () => {});
  }, () => {});
}

start();

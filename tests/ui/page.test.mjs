// The page as it loads: the content-security policy, the texts table, the map, the title bar
// (drag region, window buttons), the context menu, selection and scrolling.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, makeView } from './harness.mjs';

const env = useBrowser();

test('loads under the policy with nothing blocked, and shows no screen before a view', async () => {
  await env.withPage({}, async (put) => {
    const { page } = put;
    assert.deepEqual(await put.pending(), ['get_state']);
    const s = await put.state();
    assert.deepEqual({ signin: s.signin, home: s.home, htmlLang: s.htmlLang, langButton: s.langButton },
      { signin: false, home: false, htmlLang: 'mn', langButton: 'EN' });
    assert.equal(await page.title(), 'TARNWICKEL VPN');
    assert.equal(await page.isVisible('svg.map'), true);
    assert.equal(await page.isVisible('header.title'), true);
    assert.equal(await page.isVisible('main'), true);

    await put.resolve('get_state', makeView({ connected: true }));
    await put.resolve('check_ip', { ip: '203.0.113.9' });
    assert.deepEqual(await put.violations(), []);
    // The policy is really in force: the page cannot reach even its own origin.
    const fetched = await page.evaluate(() => fetch('/app.css').then(() => 'loaded', () => 'blocked'));
    assert.equal(fetched, 'blocked');
    assert.equal((await put.violations()).length, 1);
  });
});

test('texts table: 31 keys, the same in both languages, none empty', async () => {
  await env.withPage({}, async (put) => {
    const keys = await put.page.evaluate(() => ({
      mn: Object.keys(DICT.mn).sort(),
      en: Object.keys(DICT.en).sort(),
      empty: Object.entries({ ...DICT.mn, ...DICT.en }).filter(([, v]) => !v).length,
      used: [...document.querySelectorAll('[data-t],[data-ph]')].map((el) => el.dataset.t || el.dataset.ph),
    }));
    assert.equal(keys.mn.length, 31);
    assert.deepEqual(keys.en, keys.mn);
    assert.equal(keys.empty, 0);
    for (const key of keys.used) assert.ok(keys.mn.includes(key), key);
  });
});

test('map: one polygon of 71 points around the capital marker', async () => {
  await env.withPage({}, async (put) => {
    const map = await put.page.evaluate(() => {
      const land = document.querySelector('.map path.land');
      const d = land.getAttribute('d');
      const box = land.getBBox();
      const ub = document.querySelector('.map circle.ub');
      const at = new DOMPoint(+ub.getAttribute('cx'), +ub.getAttribute('cy'));
      return {
        subpaths: (d.match(/M/gi) || []).length,
        closed: /z\s*$/i.test(d),
        points: (d.match(/-?\d+(\.\d+)?/g) || []).length / 2,
        box: [box.x, box.y, box.x + box.width, box.y + box.height].map(Math.round),
        ub: [at.x, at.y, +ub.getAttribute('r')],
        inside: land.isPointInFill(at),
      };
    });
    assert.deepEqual({ subpaths: map.subpaths, closed: map.closed, points: map.points }, { subpaths: 1, closed: true, points: 71 });
    assert.deepEqual(map.ub, [392.4, 124.1, 9]);
    assert.equal(map.inside, true, 'Ulaanbaatar lies inside the outline');
    const [x0, y0, x1, y1] = map.box;
    assert.ok(Math.abs(x0 - 9) <= 5 && Math.abs(x1 - 652) <= 5 && Math.abs(y0 - 15) <= 5 && Math.abs(y1 - 307) <= 5, String(map.box));
  });
});

test('title bar: drags from its own surface only; minimise and close reach the window', async () => {
  await env.withPage({ answers: { get_state: { ok: makeView() }, refresh: { ok: makeView() } } }, async (put) => {
    const { page } = put;
    const press = async (selector, dx = 0) => {
      const b = await page.locator(selector).boundingBox();
      await page.mouse.move(b.x + b.width / 2 + dx, b.y + b.height / 2);
      await page.mouse.down();
      await page.mouse.up();
    };
    const drags = async () => (await put.calls('window.startDragging')).length;

    const cases = [
      ['header.title', 40, 1], // empty space between the brand and the buttons
      ['.brand span', 0, 1],
      ['.brand i', 0, 1],
      ['.brand b', 0, 1],
      ['.brand .mark', 0, 0],
      ['#lang', 0, 0],
      ['#power', 0, 0],
    ];
    for (const [selector, dx, want] of cases) {
      const before = await drags();
      await press(selector, dx);
      assert.equal((await drags()) - before, want, selector);
    }
    // Only the primary button drags.
    const b = await page.locator('.brand span').boundingBox();
    await page.mouse.click(b.x + 5, b.y + 5, { button: 'right' });

    await page.click('#min');
    await page.click('#close');
    const windowCalls = (await put.calls()).filter(([n]) => n.startsWith('window.')).map(([n]) => n);
    assert.deepEqual(windowCalls, [
      'window.startDragging', 'window.startDragging', 'window.startDragging', 'window.startDragging',
      'window.minimize', 'window.hide',
    ]);
    assert.equal(await page.locator('.toast').count(), 0, 'inside the program close just hides');
  });
});

test('context menu only in the input; text selectable only there', async () => {
  await env.withPage({ answers: { get_state: { ok: makeView() }, refresh: { ok: makeView() } } }, async (put) => {
    const { page } = put;
    await put.emit('state', makeView({ signed_in: false, active: false }));
    const blocked = await page.evaluate(() => {
      const out = {};
      for (const sel of ['#si-input', '#signin h1', '#si-go', 'header.title', 'body']) {
        const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
        out[sel] = !document.querySelector(sel).dispatchEvent(ev);
      }
      return out;
    });
    assert.deepEqual(blocked, { '#si-input': false, '#signin h1': true, '#si-go': true, 'header.title': true, body: true });

    await page.click('#signin h1', { clickCount: 3 });
    await page.click('#signin p', { clickCount: 2 });
    await page.keyboard.press('Control+A');
    assert.equal(await page.evaluate(() => getSelection().toString()), '');
    await page.fill('#si-input', 'https://tarnwickel.mn/k/abc');
    await page.click('#si-input', { clickCount: 3 });
    assert.equal(await page.evaluate(() => getSelection().toString()), 'https://tarnwickel.mn/k/abc');

  });
});

test('the page never scrolls, though the map reaches past both sides', async () => {
  await env.withPage({ answers: { get_state: { ok: makeView() }, refresh: { ok: makeView() } } }, async (put) => {
    const { page } = put;
    const scrolled = () => page.evaluate(() => [
      window.scrollX, window.scrollY, document.body.scrollLeft, document.body.scrollTop,
      document.documentElement.scrollLeft, document.documentElement.scrollTop,
    ]);
    const actions = {
      'click power': () => page.click('#power'),
      // What focus, find-in-page and the like do to bring something into view.
      'bring the map into view': () => page.evaluate(() => document.querySelector('.map').scrollIntoView({ inline: 'end' })),
      'bring the close button into view': () => page.evaluate(() => document.getElementById('close').scrollIntoView({ inline: 'start' })),
      'focus the mode switch': () => page.focus('.mode [data-mode="proxy"]'),
      'wheel': () => page.mouse.wheel(200, 200),
      'tab': () => page.keyboard.press('Tab'),
    };
    for (const [name, act] of Object.entries(actions)) {
      await act();
      assert.deepEqual(await scrolled(), [0, 0, 0, 0, 0, 0], name);
    }
  });
});

test('focus ring and hover colours: the shared rules take nothing from a component that has its own', async () => {
  await env.withPage({ answers: { get_state: { ok: makeView() }, refresh: { ok: makeView() } } }, async (put) => {
    const { page } = put;
    const BLUE_2 = 'rgb(74, 125, 255)';
    const style = (selector) => page.evaluate((sel) => {
      const el = document.querySelector(sel);
      const cs = getComputedStyle(el);
      return { focusVisible: el.matches(':focus-visible'), radius: cs.borderRadius, outline: `${cs.outlineStyle} ${cs.outlineWidth} ${cs.outlineOffset}`, border: cs.borderTopColor };
    }, selector);

    // A button without a radius of its own gets the ring's 8 px; one with a radius keeps it.
    const focusCases = [
      ['#signout', { radius: '8px', outline: 'solid 2px 2px' }],
      ['#renew', { radius: '11px', outline: 'solid 2px 2px' }],
      ['#power', { radius: '50%', outline: 'solid 2px 2px' }],
    ];
    for (const [selector, want] of focusCases) {
      await page.focus(selector);
      const s = await style(selector);
      assert.equal(s.focusVisible, true, selector);
      assert.deepEqual({ radius: s.radius, outline: s.outline }, want, selector);
    }

    await put.emit('state', makeView({ signed_in: false, active: false }));
    await page.focus('#si-input');
    const input = await style('#si-input');
    assert.deepEqual({ radius: input.radius, outline: input.outline.split(' ')[0] }, { radius: '11px', outline: 'none' });
    await page.waitForFunction((c) => getComputedStyle(document.getElementById('si-input')).borderTopColor === c, BLUE_2, { timeout: 10000 });

    // Every link brightens under the pointer, the small sign-out link too.
    const INK = 'rgb(238, 241, 255)';
    for (const [selector, screen] of [['#si-buy', false], ['#signout', true]]) {
      if (screen) await put.emit('state', makeView());
      await page.hover(selector);
      await page.waitForFunction(([sel, c]) => getComputedStyle(document.querySelector(sel)).color === c, [selector, INK], { timeout: 10000 });
    }
  });
});

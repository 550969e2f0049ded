// The replay page against data made for it, opened from disk as an exported folder:
//   - every gesture kind lands on the frame pixel the coordinate rules give (desktop
//     points shifted by the viewport origin, then scaled to the capture's size);
//   - a gesture shows on frames from 250 ms before to 1500 ms after it, not beyond;
//   - seek shows the last frame at or before the time; stepping and the scrubber move;
//   - frames and gestures that all carry session times play in session-time order when
//     the device's clock was set back, and in wall-clock order when any lacks one;
//   - the regions the SDK masked in a frame are hatched boxes labelled "private" placed on
//     the frame as shown, at any size it is shown at; a tap on one is a ring titled as
//     such, not a dot; the panel counts masked frames and those dropped for doubt, and
//     says nothing of them for an SDK that sent no counts;
//   - a session a crash cut short says so in its panel (how it ended, what a later run
//     recovered, the duplicate batches dropped), marks where it ended on the timeline,
//     and marks its recovered frames and batch;
//   - text from the data stays text, ids with markup link to their own player, and
//     frame urls that are not plain relative paths are never requested;
//   - script-injection payloads in every string the page shows (ids, device, app and
//     SDK fields and keys, event names and data, in-game ids, batch fields, attachment
//     ids, gesture keys and actions, problems) run nothing, add no element, and show
//     as the text they are.
//
//   node Tests/Browser/replay-page-data.test.mjs
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import {
  INJECTION_PAYLOADS as PAYLOADS, check, checkNothingInjected, launchChromium, loadPlaywright, pageText, repoRoot,
  runTest, watchPage,
} from './support.mjs';

const NAME = 'replay-page-data';
const folder = mkdtempSync(path.join(os.tmpdir(), 'quorvex-replay-data-'));
let browser = null;

const HOSTILE = '<img src=x onerror="document.body.dataset.pwned=1">';
const VIEWPORT = { width: 640, height: 360 };
const ORIGIN = { x: 120, y: 110 };

function frame(objectIndex, t, width, height, attachmentId, url) {
  return { t, objectIndex, attachmentId, width, height, captureDurationMs: 30, mainThreadCaptureMs: 0,
    url: url === undefined ? `frames/${objectIndex}/${attachmentId}.jpeg` : url };
}

function batch(objectIndex, frames, extra) {
  return { objectIndex, object: `batch-${objectIndex}.zip`, bytes: 1000, store: 'gcs', sequenceNumber: objectIndex + 1,
    timestamp: frames[frames.length - 1].t + 10, inGameId: 'player-1', firstFrameMs: frames[0].t,
    lastFrameMs: frames[frames.length - 1].t, frames: frames.length,
    metadata: { memoryUsageMb: 20, cpuUsagePercent: 12.5, batteryLevel: -1, screenOrientation: 'Landscape' },
    problem: '', ...extra };
}

function session(id, detail) {
  const frames = detail.frames;
  const summary = { id, startedAtMs: frames[0].t, durationMs: frames[frames.length - 1].t - frames[0].t,
    state: 'Ended', batches: detail.batches.length, frames: frames.length,
    device: { name: HOSTILE, model: 'M', osName: 'Debian', platform: 'Linux' }, app: { name: 'Game', version: '1' } };
  return { summary, detail: { id, startedAtMs: frames[0].t, endedAtMs: frames[frames.length - 1].t, state: 'Ended',
    endReason: 'ManualOrExternal', device: summary.device, app: summary.app, sdk: { version: 'test' },
    inGameId: 'player-1', developerPayload: '', viewport: VIEWPORT, viewportOrigin: ORIGIN, gameEvents: [],
    problems: [], ...detail } };
}

// Every kind at once over a capture at half the viewport's size.
const mappingFrames = [frame(0, 1000, 320, 180, 'frame_0')];
const mapping = session('mapping', {
  frames: mappingFrames,
  batches: [batch(0, mappingFrames)],
  gestures: [
    { kind: 'tap', t: 1000, x: 100, y: 60, pressure: 1, space: 'viewport', objectIndex: 0 },
    { kind: 'tap', t: 1000, x: 620, y: 270, pressure: 0.7, space: 'desktop', objectIndex: 0 },
    { kind: 'swipe', t: 1000, startX: 680, startY: 410, endX: 480, endY: 370, durationMs: 500, space: 'desktop' },
    { kind: 'longPress', t: 1000, x: 200, y: 100, durationMs: 750, space: 'viewport' },
    { kind: 'mouseButton', t: 1000, button: 0, action: 'Down', x: 300, y: 200, space: 'viewport' },
    { kind: 'scroll', t: 1000, deltaX: 0, deltaY: -1, x: 440, y: 290, space: 'desktop' },
    { kind: 'key', t: 1000, keyCode: 87, key: 'W', action: 'Down' },
  ],
  gameEvents: [{ t: 1000, name: HOSTILE, data: '<b>x</b>' }],
  recordingSummary: { framesCaptured: 14, framesUploaded: 11, framesDropped: 3,
    framesDroppedByRule: { refused: 2, unreadable: 1 }, framesUnsent: 0, batchesSent: 4,
    batchesPending: 1, bytesSent: 90210 },
});

// One tap at 5000 and frames just inside and outside the time it is shown.
const windowFrames = [4749, 4750, 5000, 6500, 6501].map((t, i) => frame(i < 3 ? 0 : 1, t, 640, 360, `frame_${i}`));
const windowed = session('window', {
  frames: windowFrames,
  batches: [batch(0, windowFrames.slice(0, 3)), batch(1, windowFrames.slice(3), { inGameId: 'player-2' })],
  gestures: [{ kind: 'tap', t: 5000, x: 64, y: 36, pressure: 1, space: 'viewport', objectIndex: 0 }],
  gameEvents: [{ t: 4800, name: 'a', data: '' }, { t: 6000, name: 'b', data: '' }],
});

// The device's clock set back three hours between the second and third frame: the
// session times keep capture order, the wall-clock times do not. The same data with one
// frame lacking its session time (an older SDK) falls back to wall-clock order.
const SET_BACK_MS = 3 * 3600 * 1000;
const T0 = 1765000000000;
const clockFrames = [[T0, 0], [T0 + 500, 500], [T0 - SET_BACK_MS + 1000, 1000], [T0 - SET_BACK_MS + 1500, 1500]]
  .map(([t, s], i) => ({ ...frame(0, t, 640, 360, `clock_${i}`), sessionTimeMs: s }));
// Listed out of capture order, as a reader going by wall-clock time would list them.
const clockListed = [clockFrames[2], clockFrames[3], clockFrames[0], clockFrames[1]];
const clockGestures = [
  { kind: 'tap', t: T0 - SET_BACK_MS + 1200, sessionTimeMs: 1200, x: 64, y: 36, pressure: 1, space: 'viewport', objectIndex: 0 },
  { kind: 'key', t: T0 + 250, sessionTimeMs: 250, keyCode: 87, key: 'W', action: 'Down' },
];
const clockSet = session('clock-set-back', {
  frames: clockListed,
  batches: [batch(0, clockFrames)],
  gestures: clockGestures,
  startedAtMs: T0,
});
const { sessionTimeMs: _dropped, ...olderFrame } = clockFrames[1];
const clockOlder = session('clock-older-sdk', {
  frames: [clockFrames[2], clockFrames[3], clockFrames[0], olderFrame],
  batches: [batch(0, clockFrames)],
  gestures: clockGestures,
  startedAtMs: T0,
});

// Batch 0 sent by the session itself; batch 1 sent after the crash by its next run, which
// also sent a second copy of a batch the store already held. Sealed at recovery, the
// recovered batch ends the timeline after the crash.
const CRASH_MS = 4000;
const ownFrames = [frame(0, 1000, 640, 360, 'own_0'), frame(0, 2000, 640, 360, 'own_1')];
const recoveredFrames = [3000, CRASH_MS].map((t, i) => ({ ...frame(1, t, 640, 360, `rec_${i}`), recovered: true }));
const interrupted = session('interrupted', {
  frames: [...ownFrames, ...recoveredFrames],
  batches: [batch(0, ownFrames), batch(1, recoveredFrames, { recovered: true, timestamp: 6000,
    object: 'sessions/next-run/interrupted_00000000000000000002.zip' })],
  gestures: [],
  interruption: { endReason: 'interrupted', lastFrameTimestamp: CRASH_MS, recoveredBySessionId: 'next-run',
    recoveredBatches: 1, recoveredFrames: 2 },
  duplicateBatchesDropped: 1,
  recoveredForOtherSessions: [],
});
interrupted.summary.interruption = interrupted.detail.interruption;

// No viewport origin, an id with markup, and frame urls that must not be followed.
const hostileId = 'h<b>"&?x=1#y';
const badUrls = ['https://example.invalid/f.jpeg', '../outside.jpeg', '/abs.jpeg', 'javascript:alert(1)',
  'frames/0/../../outside.jpeg', '//example.invalid/f.jpeg'];
const hostileFrames = [frame(0, 100, 640, 360, 'frame_0'),
  ...badUrls.map((url, i) => frame(0, 200 + i * 100, 640, 360, `bad_${i}`, url))];
const hostile = session(hostileId, {
  frames: hostileFrames,
  batches: [batch(0, hostileFrames, { inGameId: HOSTILE })],
  viewportOrigin: null,
  gestures: [{ kind: 'tap', t: 100, x: 50, y: 60, pressure: 1, space: 'desktop', objectIndex: 0 }],
  developerPayload: HOSTILE,
});

// Every string the page shows carries one of the payloads, tagged with the field it sits
// in so that each can be found on the page as text.
const shown = [];
function inject(field) {
  const value = PAYLOADS[shown.length % PAYLOADS.length] + ' @' + field;
  shown.push(value);
  return value;
}
const injectionId = inject('session.id');
const injectionFrames = [0, 1].map((i) => frame(i, 2000 + i * 400, 640, 360, inject(`frame${i}.attachmentId`), `frames/${i}/inj_${i}.jpeg`));
injectionFrames[0].privateRegions = [{ x: PAYLOADS[0], y: 0, width: 1, height: 1 }, PAYLOADS[1]];
const payloadKey = inject('event.data.key');
const injection = session(injectionId, {
  frames: injectionFrames,
  batches: injectionFrames.map((f, i) => batch(i, [f], {
    object: inject(`batch${i}.object`), store: inject(`batch${i}.store`), inGameId: inject(`batch${i}.inGameId`),
    problem: inject(`batch${i}.problem`),
    metadata: { cpuUsagePercent: inject(`batch${i}.cpu`), memoryUsageMb: inject(`batch${i}.memory`),
      batteryLevel: inject(`batch${i}.battery`), screenOrientation: inject(`batch${i}.orientation`) } })),
  state: inject('state'),
  endReason: inject('endReason'),
  recordingSummary: { framesCaptured: '<b>14</b>',
    framesDroppedByRule: { [inject('recordingSummary.rule')]: 2 } },
  inGameId: inject('inGameId'),
  developerPayload: inject('developerPayload'),
  device: { name: inject('device.name'), model: inject('device.model'), osName: inject('device.osName'),
    platform: inject('device.platform'), [inject('device.key')]: inject('device.extra'),
    nested: { [PAYLOADS[0]]: PAYLOADS[1] } },
  app: { name: inject('app.name'), version: inject('app.version') },
  sdk: { version: inject('sdk.version'), engine: inject('sdk.engine') },
  gameEvents: [{ t: 2100, name: inject('event.name'), data: JSON.stringify({ [payloadKey]: inject('event.data.value') }) }],
  gestures: [{ kind: 'key', t: 2000, keyCode: 65, key: inject('gesture.key'), action: inject('gesture.action') }],
  problems: [inject('problem')],
  interruption: { endReason: inject('interruption.endReason'), lastFrameTimestamp: 2200,
    recoveredBySessionId: inject('interruption.recoveredBySessionId'), recoveredBatches: '<b>1</b>', recoveredFrames: {} },
  duplicateBatchesDropped: '<b>2</b>',
  recoveredForOtherSessions: [{ sessionId: inject('recoveredForOtherSessions.sessionId'), batches: 2 }, PAYLOADS[0], null],
});
// The list shows the summary's own strings.
Object.assign(injection.summary, { state: inject('summary.state'),
  device: { name: inject('summary.device.name'), model: inject('summary.device.model'),
    osName: inject('summary.device.osName'), platform: inject('summary.device.platform') },
  app: { name: inject('summary.app.name'), version: inject('summary.app.version') },
  interruption: { endReason: PAYLOADS[1], recoveredBatches: PAYLOADS[2] } });

// A capture at half the viewport's size with two masked regions (and entries no SDK
// writes, which the page drops), a tap on the first region recorded at its centre, a
// tap that is not private, and a later frame with nothing private.
const privacyFrames = [
  { ...frame(0, 1000, 320, 180, 'masked_0'), privateRegions: [
    { x: 40, y: 20, width: 80, height: 40 }, { x: 280, y: 140, width: 40, height: 40 },
    { x: 300, y: 0, width: 40, height: 10 }, { x: -1, y: 0, width: 4, height: 4 },
    { x: 1.5, y: 0, width: 4, height: 4 }, { x: '<b>1</b>', y: 0, width: 4, height: 4 }, null, 'private'] },
  frame(0, 3000, 320, 180, 'plain_1'),
];
const privacy = session('privacy', {
  frames: privacyFrames,
  batches: [batch(0, privacyFrames)],
  gestures: [
    { kind: 'tap', t: 1000, x: 160, y: 80, pressure: 1, space: 'viewport', objectIndex: 0, private: true },
    { kind: 'tap', t: 1000, x: 500, y: 300, pressure: 1, space: 'viewport', objectIndex: 0, private: 'yes' },
  ],
  recordingSummary: { framesCaptured: 14, framesUploaded: 12, framesDropped: 2,
    framesDroppedByRule: { privacy: 2 }, framesUnsent: 0, batchesSent: 3, batchesPending: 0, bytesSent: 4096,
    framesMasked: 12, framesDroppedForPrivacy: 0 },
});

const sessions = [mapping, windowed, hostile, injection, clockSet, clockOlder, interrupted, privacy];

// JPEGs drawn by the browser itself, one per distinct size.
async function writeFolder(page) {
  for (const name of ['index.html', 'replay-overlay.js', 'replay.js', 'replay.css']) {
    copyFileSync(path.join(repoRoot, 'Tools', 'DevBackend', 'Replay', name), path.join(folder, name));
  }
  for (const s of sessions) {
    for (const f of s.detail.frames) {
      if (!f.url.startsWith('frames/') || f.url.includes('..')) continue;
      const data = await page.evaluate(([w, h, seed]) => {
        const c = document.createElement('canvas');
        c.width = w;
        c.height = h;
        const ctx = c.getContext('2d');
        ctx.fillStyle = `hsl(${seed * 47 % 360}, 60%, 40%)`;
        ctx.fillRect(0, 0, w, h);
        return c.toDataURL('image/jpeg', 0.8).split(',')[1];
      }, [f.width, f.height, f.t]);
      mkdirSync(path.join(folder, path.dirname(f.url)), { recursive: true });
      writeFileSync(path.join(folder, f.url), Buffer.from(data, 'base64'));
    }
  }
  const data = { sessions: sessions.map((s) => s.summary), details: Object.fromEntries(sessions.map((s) => [s.detail.id, s.detail])) };
  // "</" escaped so no string can close the script element the file is loaded by.
  writeFileSync(path.join(folder, 'data.js'),
    `window.QUORVEX_REPLAY_DATA = ${JSON.stringify(data).replace(/<\//g, '<\\/')};\n`);
}

async function openPlayer(page, id) {
  await page.goto(pathToFileURL(path.join(folder, 'index.html')).href + '?session=' + encodeURIComponent(id));
  await page.waitForFunction(() => document.body.dataset.ready === '1' || document.body.dataset.failed === '1', null, { timeout: 15000 });
  check(await page.evaluate(() => document.body.dataset.ready === '1'),
    `player for ${JSON.stringify(id)} did not load: ${await page.textContent('#status')}`);
}

const shapesAt = (page, t) => page.evaluate(async (ms) => {
  await window.quorvexReplay.seek(ms);
  return { index: window.quorvexReplay.currentFrameIndex(), shapes: window.quorvexReplay.overlayShapes() };
}, t);

async function checkMapping(page) {
  await openPlayer(page, 'mapping');
  const { shapes } = await shapesAt(page, 1000);
  // Frame is 320x180 for a 640x360 viewport at desktop (120, 110): half scale.
  const expected = [
    { kind: 'tap', x: 50, y: 30, why: 'viewport tap scaled' },
    { kind: 'tap', x: 250, y: 80, why: 'desktop tap shifted then scaled' },
    { kind: 'swipe', x: 180, y: 130, startX: 280, startY: 150, why: 'desktop swipe, end and start' },
    { kind: 'longPress', x: 100, y: 50, why: 'viewport long press' },
    { kind: 'mouseButton', x: 150, y: 100, why: 'mouse button in viewport pixels' },
    { kind: 'scroll', x: 160, y: 90, why: 'desktop scroll' },
  ];
  for (const want of expected) {
    const hit = shapes.find((s) => s.kind === want.kind && Math.abs(s.x - want.x) < 0.01 && Math.abs(s.y - want.y) < 0.01 &&
      (want.startX === undefined || (Math.abs(s.startX - want.startX) < 0.01 && Math.abs(s.startY - want.startY) < 0.01)));
    check(hit, `${want.why}: expected ${JSON.stringify(want)} among ${JSON.stringify(shapes)}`);
  }
  check(shapes.some((s) => s.kind === 'key'), `no key badge among ${JSON.stringify(shapes)}`);
  check(shapes.length === 7, `7 gestures active, ${shapes.length} shapes drawn`);
  const canvas = await page.evaluate(() => ['frame-canvas', 'overlay-canvas'].map((id) => {
    const c = document.getElementById(id);
    return [c.width, c.height];
  }));
  check(JSON.stringify(canvas) === '[[320,180],[320,180]]', `canvases are ${JSON.stringify(canvas)}, the frame is 320x180`);
  check(await page.isHidden('#mapping-note'), 'the mapping note shows although the session names its viewport origin');
  check((await page.$$('#timeline .mark-event')).length === 1, 'one game event, one .mark-event');
  // The SDK's own account of the session, sent with its end.
  const panel = await page.textContent('#session-panel');
  for (const want of ['14 captured · 11 uploaded · 3 dropped', 'refused 2, unreadable 1',
    '4 sent (90210 bytes) · 1 pending']) {
    check(panel.includes(want), `the session panel does not say "${want}": ${panel}`);
  }
  // An account without the masking counts says nothing of privacy.
  check(!panel.includes('Private') && !panel.includes('dropped for doubt'), `the panel speaks of masking: ${panel}`);
  check(await page.isHidden('#key-private'), 'the legend explains private regions on a session without any');
}

// The boxes and tap rings of the privacy layer, in the shown frame's pixels (measured on
// the page and divided by the scale the frame is shown at).
const privacyMarks = (page) => page.evaluate(() => {
  const canvas = document.getElementById('frame-canvas');
  const shown = canvas.getBoundingClientRect();
  const scale = shown.width / canvas.width;
  const inFrame = (e) => {
    const box = e.getBoundingClientRect();
    return { x: (box.left - shown.left) / scale, y: (box.top - shown.top) / scale,
      width: box.width / scale, height: box.height / scale, title: e.title, text: e.textContent,
      label: e.querySelector('span') ? e.querySelector('span').textContent : null,
      hatch: getComputedStyle(e).backgroundImage, tapped: e.classList.contains('tapped') };
  };
  return { scale, yScale: shown.height / canvas.height,
    regions: [...document.querySelectorAll('#privacy-layer .private-region')].map(inFrame),
    taps: [...document.querySelectorAll('#privacy-layer .private-tap')].map(inFrame) };
});

async function checkPrivacy(page) {
  await openPlayer(page, 'privacy');
  const near = (a, b) => Math.abs(a - b) < 0.6;
  const want = [{ x: 40, y: 20, width: 80, height: 40, tapped: true }, { x: 280, y: 140, width: 40, height: 40, tapped: false }];
  // The frame shown large and small: the boxes follow it.
  for (const viewport of [{ width: 1280, height: 900 }, { width: 560, height: 900 }]) {
    await page.setViewportSize(viewport);
    const { shapes } = await shapesAt(page, 1000);
    const marks = await privacyMarks(page);
    const where = `at ${viewport.width} px wide (scale ${marks.scale})`;
    check(near(marks.scale, marks.yScale) && !near(marks.scale, 1), `${where}: the frame is not shown scaled`);
    check(marks.regions.length === want.length, `${where}: ${marks.regions.length} private boxes: ${JSON.stringify(marks.regions)}`);
    want.forEach((w, i) => {
      const r = marks.regions[i];
      check(near(r.x, w.x) && near(r.y, w.y) && near(r.width, w.width) && near(r.height, w.height),
        `${where}: box ${i} covers ${JSON.stringify(r)}, not ${JSON.stringify(w)}`);
      check(r.label === 'private' && r.text === 'private', `${where}: box ${i} is labelled ${JSON.stringify(r.text)}`);
      check(r.hatch.includes('repeating-linear-gradient'), `${where}: box ${i} is not hatched: ${r.hatch}`);
      check(r.tapped === w.tapped, `${where}: box ${i} tapped is ${r.tapped}`);
    });
    // The private tap: a ring centred where the SDK put it (the first region's centre),
    // titled as a tap on a private region; the other tap is an ordinary dot.
    check(marks.taps.length === 1, `${where}: ${marks.taps.length} private tap marks`);
    const ring = marks.taps[0];
    check(near(ring.x + ring.width / 2, 80) && near(ring.y + ring.height / 2, 40) && ring.width > 4,
      `${where}: the private tap mark is ${JSON.stringify(ring)}, not a ring round (80, 40)`);
    check(ring.title === 'tap on a private region', `${where}: the private tap is titled ${JSON.stringify(ring.title)}`);
    const taps = shapes.filter((s) => s.kind === 'tap');
    check(taps.length === 2 && taps.some((s) => s.private === true && s.x === 80 && s.y === 40) &&
      taps.some((s) => s.private === undefined && s.x === 250 && s.y === 150), `${where}: tap shapes are ${JSON.stringify(taps)}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  check(await page.isVisible('#key-private'), 'the legend does not explain private regions');
  const panel = await page.textContent('#session-panel');
  check(panel.includes('Private12 frames masked, 0 dropped for doubt'), `the panel does not count masked frames: ${panel}`);
  check((await page.textContent('#frame-time')).includes('2 private region(s)'), 'the frame line does not count its regions');
  // A frame with nothing private shows no box, and the tap has faded out of its time.
  await shapesAt(page, 3000);
  const later = await privacyMarks(page);
  check(later.regions.length === 0 && later.taps.length === 0, `a frame without private regions shows ${JSON.stringify(later)}`);
}

async function checkWindowAndNavigation(page) {
  await openPlayer(page, 'window');
  const cases = [ // seek time -> frame shown, whether the tap at 5000 is drawn
    [4749, 0, false], [4750, 1, true], [4999, 1, true], [5000, 2, true], [6499, 2, true],
    [6500, 3, true], [6501, 4, false], [0, 0, false], [1e15, 4, false],
  ];
  for (const [t, index, drawn] of cases) {
    const got = await shapesAt(page, t);
    check(got.index === index, `seek(${t}) showed frame ${got.index}, expected ${index}`);
    const hasTap = got.shapes.some((s) => s.kind === 'tap' && s.x === 64 && s.y === 36);
    check(hasTap === drawn, `seek(${t}): tap drawn ${hasTap}, expected ${drawn}`);
  }
  const marks = await page.evaluate(() => ['batch', 'event', 'gesture', 'frame'].map((k) => document.querySelectorAll(`#timeline .mark-${k}`).length));
  check(JSON.stringify(marks) === '[2,2,1,5]', `timeline marks batch/event/gesture/frame are ${JSON.stringify(marks)}`);
  // The panel follows the batch of the frame shown.
  await shapesAt(page, 6500);
  check((await page.textContent('#metadata-panel')).includes('player-2'), 'metadata panel does not show the second batch');
  await shapesAt(page, 4750);
  check((await page.textContent('#metadata-panel')).includes('player-1'), 'metadata panel does not show the first batch');
  // Arrow keys and buttons step one frame; the scrubber seeks.
  const index = () => page.evaluate(() => window.quorvexReplay.currentFrameIndex());
  await page.keyboard.press('ArrowRight');
  check(await index() === 2, 'ArrowRight did not step to the next frame');
  await page.click('#prev-frame');
  check(await index() === 1, 'the previous-frame button did not step back');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  check(await index() === 0, 'stepping back stops at the first frame');
  await page.$eval('#scrubber', (s) => {
    s.value = String(6500 - 4749);
    s.dispatchEvent(new Event('input', { bubbles: true }));
  });
  check(await index() === 3, 'the scrubber did not seek to 6500');
  // Playing at 4x runs to the end and stops.
  await shapesAt(page, 4749);
  await page.selectOption('#speed', '4');
  await page.click('#play-pause');
  await page.waitForFunction(() => window.quorvexReplay.currentFrameIndex() === 4 &&
    document.getElementById('play-pause').textContent === 'Play', null, { timeout: 15000 });
}

async function checkSessionClock(page) {
  const seen = async () => page.evaluate(() => ({
    frames: window.quorvexReplay.frames().map((f) => f.attachmentId),
    gestures: window.quorvexReplay.gestures().map((g) => g.kind),
  }));
  await openPlayer(page, 'clock-set-back');
  const ordered = await seen();
  check(JSON.stringify(ordered.frames) === '["clock_0","clock_1","clock_2","clock_3"]',
    `frames are not in session-time order: ${JSON.stringify(ordered.frames)}`);
  check(JSON.stringify(ordered.gestures) === '["key","tap"]', `gestures are not in session-time order: ${JSON.stringify(ordered.gestures)}`);
  // Stepping walks capture order; the tap 200 ms after the third frame shows on it and
  // on the fourth, never on the first two; each frame shows the time its device read.
  const index = () => page.evaluate(() => window.quorvexReplay.currentFrameIndex());
  // The overlay is drawn once the frame's image is in, a moment after the step: seeking
  // to the shown frame's own place waits for that drawing before the shapes are read.
  const tapShown = () => page.evaluate(async () => {
    const replay = window.quorvexReplay;
    await replay.seek(replay.frames()[replay.currentFrameIndex()].t);
    return replay.overlayShapes().some((s) => s.kind === 'tap');
  });
  const shownTime = () => page.textContent('#frame-time');
  const wallText = (t) => page.evaluate((ms) => new Date(ms).toLocaleString(), t);
  const expected = [[0, false], [1, false], [2, true], [3, true]];
  await page.evaluate(() => window.quorvexReplay.seek(0));
  for (const [i, tap] of expected) {
    if (i > 0) await page.click('#next-frame');
    check(await index() === i, `step ${i} shows frame ${await index()}`);
    check(await tapShown() === tap, `frame clock_${i}: tap drawn ${!tap}, expected ${tap}`);
    check((await shownTime()).includes(await wallText(clockFrames[i].t)),
      `frame clock_${i} does not show its recorded time: ${await shownTime()}`);
  }
  // Frames keep the wall-clock times they were recorded at until the clock was set back.
  const times = await page.evaluate(() => window.quorvexReplay.frames().map((f) => f.t));
  check(times[0] === T0 && times[1] === T0 + 500 && times[2] === T0 + 1000 && times[3] === T0 + 1500,
    `timeline places are ${JSON.stringify(times)}`);

  await openPlayer(page, 'clock-older-sdk');
  const fallback = await seen();
  check(JSON.stringify(fallback.frames) === '["clock_2","clock_3","clock_0","clock_1"]',
    `without every session time frames are not in wall-clock order: ${JSON.stringify(fallback.frames)}`);
  check(JSON.stringify(fallback.gestures) === '["tap","key"]',
    `without every session time gestures are not in wall-clock order: ${JSON.stringify(fallback.gestures)}`);
}

async function checkInterruption(page) {
  await openPlayer(page, 'interrupted');
  const panel = await page.textContent('#session-panel');
  for (const want of ['Interrupted', 'crash (interrupted), last frame', '1 batch(es), 2 frame(s) sent by session next-run',
    '1 duplicate batch(es) dropped']) {
    check(panel.includes(want), `the session panel does not say "${want}": ${panel}`);
  }
  // One mark, labelled, where the last frame was: 3/5 of the way from the first frame
  // (1000) to the recovered batch's seal (6000).
  const ends = await page.$$eval('#timeline .mark-end', (marks) => marks.map((m) => {
    const box = m.getBoundingClientRect();
    const strip = document.getElementById('timeline').getBoundingClientRect();
    return { t: m.dataset.t, label: m.textContent, share: (box.left - strip.left - 1) / (strip.width - 2) };
  }));
  check(ends.length === 1, `${ends.length} end marks`);
  check(ends[0].t === String(CRASH_MS) && ends[0].label === 'crash', `the end mark is ${JSON.stringify(ends[0])}`);
  check(Math.abs(ends[0].share - 0.6) < 0.01, `the end mark sits at ${ends[0].share} of the timeline, not 0.6`);
  const recovered = await page.evaluate(() => ['frame', 'batch'].map((k) => document.querySelectorAll(`#timeline .mark-${k}.recovered`).length));
  check(JSON.stringify(recovered) === '[2,1]', `recovered frame/batch marks are ${JSON.stringify(recovered)}`);
  check(await page.isVisible('#key-recovered') && await page.isVisible('#key-end'), 'the legend does not explain the marks');
  // A recovered frame says so; the session's own do not.
  await shapesAt(page, 3000);
  check((await page.textContent('#frame-time')).includes('recovered'), 'a recovered frame is not marked');
  check((await page.textContent('#metadata-panel')).includes('Recovered'), 'the recovered batch is not marked');
  check(await page.evaluate(() => document.getElementById('stage').classList.contains('recovered')), 'the stage is not marked');
  await shapesAt(page, 2000);
  check(!(await page.textContent('#frame-time')).includes('recovered'), 'a frame of the session itself is marked recovered');
  // A session that was not cut short shows none of it.
  await openPlayer(page, 'window');
  check((await page.$$('#timeline .mark-end, #timeline .recovered')).length === 0, 'marks of a crash on a session without one');
  check(await page.isHidden('#key-end') && !(await page.textContent('#session-panel')).includes('Interrupted'),
    'a session without a crash reads as interrupted');
  // The list says which session was cut short.
  await page.goto(pathToFileURL(path.join(folder, 'index.html')).href);
  await page.waitForFunction(() => document.body.dataset.listReady === '1', null, { timeout: 15000 });
  const row = await page.$$eval('#session-table tbody tr', (trs) => trs.map((tr) => tr.textContent).find((t) => t.startsWith('interrupted')));
  check(row && row.includes('interrupted (crash), 1 batch(es) recovered'), `the list row is ${JSON.stringify(row)}`);
}

async function checkHostileData(page) {
  const requested = [];
  page.on('request', (r) => requested.push(r.url()));
  // The list: rows as text, links that reach each player.
  await page.goto(pathToFileURL(path.join(folder, 'index.html')).href);
  await page.waitForFunction(() => document.body.dataset.listReady === '1', null, { timeout: 15000 });
  const rows = await page.$$eval('#session-table tbody tr', (trs) => trs.map((tr) => tr.textContent));
  check(rows.length === sessions.length, `the list shows ${rows.length} rows for ${sessions.length} sessions`);
  check(rows.slice(0, 3).every((r) => r.includes(HOSTILE)), 'the device name is not shown as the text it is');
  await page.click(`#session-table a.session-link >> text=${JSON.stringify(hostileId)}`);
  await page.waitForFunction(() => document.body.dataset.ready === '1' || document.body.dataset.failed === '1',
    null, { timeout: 15000 });
  check(await page.evaluate(() => new URLSearchParams(location.search).get('session')) === hostileId,
    'the link of an id with markup and query characters does not reach its player');
  check((await page.textContent('#page-title')) === hostileId, 'the player title is not the session id as text');
  const panel = await page.textContent('#session-panel');
  check(panel.includes(HOSTILE), 'the payload/device text is not shown literally');
  check(!(await page.evaluate(() => document.body.dataset.pwned)), 'markup from the data ran');
  check(await page.evaluate(() => document.querySelectorAll('img, script:not([src]), b, i').length === 0),
    'markup from the data became elements');
  // No viewport origin: desktop points unshifted, and the page says so.
  const { shapes } = await shapesAt(page, 100);
  check(shapes.some((s) => s.kind === 'tap' && s.x === 50 && s.y === 60), `desktop tap without origin: ${JSON.stringify(shapes)}`);
  check(await page.isVisible('#mapping-note'), 'no note that desktop points are drawn unshifted');
  // Every frame with a bad url draws a placeholder; none of those urls is requested.
  for (const f of hostileFrames.slice(1)) await shapesAt(page, f.t);
  const outside = requested.filter((u) => !u.startsWith(pathToFileURL(folder).href + '/'));
  check(outside.length === 0, `the page requested urls outside its folder: ${JSON.stringify(outside)}`);
  const problems = await page.$$eval('#problem-list li', (lis) => lis.length);
  check(problems >= badUrls.length, `${problems} problems listed for ${badUrls.length} rejected frame urls`);
}

async function checkInjection(page) {
  await page.goto(pathToFileURL(path.join(folder, 'index.html')).href);
  await page.waitForFunction(() => document.body.dataset.listReady === '1', null, { timeout: 15000 });
  const own = pathToFileURL(path.join(folder, 'index.html')).href;
  await checkNothingInjected(page, own, 'session list');
  const listText = await pageText(page);
  const listed = [injectionId, ...shown.filter((v) => v.includes('@summary.'))];
  const missingFromList = listed.filter((v) => !listText.includes(v));
  check(missingFromList.length === 0, `the list does not show as text: ${JSON.stringify(missingFromList)}`);
  const link = await page.$$eval('#session-table a.session-link', (as, id) => {
    const a = as.find((x) => x.textContent === id);
    return a ? a.getAttribute('href') : null;
  }, injectionId);
  check(link !== null && /^(index\.html)?\?session=/.test(link) &&
    new URLSearchParams(link.slice(link.indexOf('?'))).get('session') === injectionId,
  `the injected id's link is ${JSON.stringify(link)}`);

  await openPlayer(page, injectionId);
  // A value shows as it is, or JSON-escaped inside the event's JSON data.
  const seen = new Set();
  for (const f of injectionFrames) {
    await shapesAt(page, f.t);
    await checkNothingInjected(page, own, `player at ${f.t}`);
    const textNow = await pageText(page);
    for (const v of shown) {
      if (textNow.includes(v) || textNow.includes(JSON.stringify(v).slice(1, -1))) seen.add(v);
    }
  }
  const notShown = shown.filter((v) => !v.includes('@summary.') && !seen.has(v));
  check(notShown.length === 0, `the player does not show as text: ${JSON.stringify(notShown)}`);
  check((await page.textContent('#page-title')) === injectionId, 'the player title is not the id as text');
  const events = await page.textContent('#event-list');
  const data = JSON.stringify({ [payloadKey]: shown.find((v) => v.includes('@event.data.value')) });
  check(events.includes(data), `the event's data is not shown as its JSON text: ${events}`);
}

runTest(NAME, 120, async () => {
  const playwright = await loadPlaywright();
  browser = await launchChromium(playwright);
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = watchPage(page);
  await writeFolder(page);
  await checkMapping(page);
  await checkWindowAndNavigation(page);
  await checkSessionClock(page);
  await checkInterruption(page);
  await checkPrivacy(page);
  await checkHostileData(page);
  await checkInjection(page);
  check(errors.length === 0, `the page reported errors: ${errors.join('; ')}`);
}, async () => {
  if (browser) await browser.close();
  rmSync(folder, { recursive: true, force: true });
});

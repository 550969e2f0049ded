// The replay page served by the quorvex-dev-backend program, fed hostile data the way
// any client could send it: a session created with script-injection payloads in every
// string of its device, app and SDK, in-game id and payload; a batch archive uploaded
// through the signed-URL store under a payload-laden name, whose events and manifest
// carry payloads in the in-game id, orientation, gesture keys and actions and an
// attachment id; a game event with payloads in its name and in its data's keys and
// values; an end reason with one. The backend rebuilds all of it into the page's JSON;
// the page must run none of it, add no element from it, and show it as text.
//
//   node Tests/Browser/replay-page-served.test.mjs <quorvex-dev-backend binary>
import { spawn } from 'node:child_process';
import zlib from 'node:zlib';
import {
  INJECTION_PAYLOADS as PAYLOADS, check, checkNothingInjected, launchChromium, loadPlaywright, pageText, runTest,
  watchPage,
} from './support.mjs';

const NAME = 'replay-page-served';
const [backendPath] = process.argv.slice(2);
let backend = null;
let browser = null;

// Each call gives the next payload tagged with its field; `shown` collects those the page
// must show, cut as the backend cuts them.
const shown = [];
let count = 0;
function inject(field, { show = true, maxBytes = Infinity } = {}) {
  const value = PAYLOADS[count++ % PAYLOADS.length] + ' @' + field;
  if (show) shown.push(value.slice(0, maxBytes));
  return value;
}

function startBackend() {
  check(backendPath, 'usage: replay-page-served.test.mjs <quorvex-dev-backend binary>');
  backend = spawn(backendPath, ['--host', '127.0.0.1', '--store', 'put'], { stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    let output = '';
    backend.stdout.on('data', (chunk) => {
      output += chunk.toString();
      const found = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
      if (found) resolve(found[1]);
    });
    backend.on('exit', (code) => reject(new Error(`the backend exited with ${code}: ${output}`)));
  });
}

// A stored (uncompressed) ZIP archive of [name, Buffer] entries.
function storedZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, data] of entries) {
    const nameBytes = Buffer.from(name, 'utf8');
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

function device() {
  const strings = ['id', 'name', 'brand', 'manufacturer', 'model', 'locale', 'language', 'country', 'platform',
    'osVersion', 'osName', 'cpuType', 'gpuName', 'gpuVendor', 'gpuDriverVersion', 'orientation', 'batteryStatus'];
  const out = Object.fromEntries(strings.map((k) => [k, inject('device.' + k)]));
  return Object.assign(out, {
    cpuCores: 2, memoryMb: 4096, gpuMemoryMb: 0, dpi: 96, batteryLevel: -1,
    resolution: { width: 640, height: 360 },
    deviceGraphicsConfig: { source: inject('gfx.source', { show: false }), api: 'Null', d3dFeatureLevel: '', d3dShaderModel: '',
      d3dResourceBindingTier: 0, d3dSupportsWaveOps: false, d3dSupportsAtomic64: false },
    ueSelectedConfig: { api: 'Null', featureLevel: 'SM5', shaderPlatform: 'PCD3D_SM5', advancedPlatformDenied: false, isNullRhi: false },
    usesNativeReadbackPath: false,
  });
}

async function post(base, path, body) {
  const answer = await fetch(base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const text = await answer.text();
  check(answer.status === 200, `POST ${path} answered ${answer.status}: ${text}`);
  return JSON.parse(text);
}

// Records the hostile session through the backend's own endpoints and store.
async function record(base, jpeg) {
  const dev = device();
  const app = { packageName: inject('app.packageName'), name: inject('app.name'), version: inject('app.version'),
    versionCode: 1, resolution: { width: 640, height: 360 }, installReferrer: inject('app.installReferrer'),
    advertisingId: inject('app.advertisingId') };
  const sdk = { version: inject('sdk.version'), engine: inject('sdk.engine') };
  const created = await post(base, '/api/v4/session', { isRollover: false, inGameId: inject('inGameId'),
    developerPayload: inject('developerPayload'), networkType: 'wifi', extraPayload: { screenOccupancyPercent: 100 },
    device: dev, app, sdk });
  const id = created.data.sessionId;
  const credentials = created.data.uploadCredentials;

  const t = 1765000000000;
  const badId = inject('manifest.attachmentId', { maxBytes: 64 });
  const manifest = { frames: [{ attachmentId: 'frame_0', timestamp: t, width: 64, height: 36 },
    { attachmentId: badId, timestamp: t + 1, width: 64, height: 36 }] };
  const events = { sequenceNumber: 1, timestamp: t + 10, inGameId: inject('batch.inGameId'), developerPayload: '',
    metadata: { memoryUsageMb: 1, cpuUsagePercent: 2, batteryLevel: -1,
      screenOrientation: inject('o', { maxBytes: 64 }) },
    inputEvents: { keyEvents: [{ timestamp: t, keyCode: 65, key: inject('k', { maxBytes: 64 }),
      action: inject('a', { maxBytes: 64 }) }] } };
  const archive = storedZip([['events.json', Buffer.from(JSON.stringify(events))],
    ['manifest.json', Buffer.from(JSON.stringify(manifest))], ['frames/frame_0.jpeg', jpeg]]);
  const key = `sessions/${id}/` + inject('object.name');
  const url = credentials.uploadUrl.replace('{objectKey}', key.split('/').map(encodeURIComponent).join('/'));
  const put = await fetch(url, { method: 'PUT', headers: { 'Content-Type': 'application/zip' }, body: archive });
  check(put.status === 200, `the archive upload answered ${put.status}: ${await put.text()}`);

  // Shown as the JSON text it is (checked whole below), its quotes escaped.
  const eventData = JSON.stringify({ [inject('event.data.key', { show: false })]: inject('event.data.value', { show: false }) });
  await post(base, '/api/v4/send_game_event', { inGameId: 'p', developerPayload: '', sessionId: id, timestamp: t + 5,
    networkType: 'wifi', device: dev, app, sdk, eventName: inject('event.name'), eventDataJson: eventData });
  await post(base, `/api/v4/sessions/${encodeURIComponent(id)}/end`, { reason: inject('end.reason'),
    totalFramesCaptured: 1, totalEventsRecorded: 1, errorDetails: inject('end.errorDetails', { show: false }) });
  return { id, eventData, frameT: t };
}

runTest(NAME, 120, async () => {
  const playwright = await loadPlaywright();
  browser = await launchChromium(playwright);
  const base = await startBackend();
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors = watchPage(page);
  await page.goto(base + '/replay/');
  const jpeg = Buffer.from(await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 36;
    c.getContext('2d').fillRect(0, 0, 64, 36);
    return c.toDataURL('image/jpeg', 0.8).split(',')[1];
  }), 'base64');
  const { id, eventData, frameT } = await record(base, jpeg);

  await page.goto(base + '/replay/');
  await page.waitForFunction(() => document.body.dataset.listReady === '1', null, { timeout: 15000 });
  await checkNothingInjected(page, base + '/replay/', 'session list');
  const listText = await pageText(page);
  for (const field of ['device.name', 'device.model', 'device.osName', 'device.platform', 'app.name', 'app.version']) {
    const value = shown.find((v) => v.endsWith('@' + field));
    check(listText.includes(value), `the list does not show ${field} as text`);
  }

  await page.click('#session-table a.session-link');
  await page.waitForFunction(() => document.body.dataset.ready === '1' || document.body.dataset.failed === '1',
    null, { timeout: 15000 });
  check(await page.evaluate(() => document.body.dataset.ready === '1'), `the player did not load: ${await page.textContent('#status')}`);
  check(await page.evaluate(() => new URLSearchParams(location.search).get('session')) === id, 'the list link does not reach the session');
  await page.evaluate((ms) => window.quorvexReplay.seek(ms), frameT);
  await checkNothingInjected(page, base + '/replay/', 'player');
  const text = await pageText(page);
  const missing = shown.filter((v) => !text.includes(v));
  check(missing.length === 0, `the player does not show as text: ${JSON.stringify(missing)}`);
  check(text.includes(eventData), 'the event data is not shown as its JSON text');
  check(await page.evaluate(() => window.quorvexReplay.frameCount()) === 1, 'the frame with a hostile attachment id was not left out');
  check(errors.length === 0, `the page reported errors: ${errors.join('; ')}`);
}, async () => {
  if (browser) await browser.close();
  if (backend) backend.kill('SIGTERM');
});

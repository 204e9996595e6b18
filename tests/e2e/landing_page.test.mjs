// The receiver's web page in a real browser, against the real signaling server.
//
// Debian's Chromium (headless, fake screen capture) opens the page the server serves and
// shares its "screen"; a second page in the same browser holds the receiver's WebSocket and
// answers with its own RTCPeerConnection. Runs inside the isolated network namespace; the
// page's ICE servers are replaced by an empty list so no STUN request is ever made.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const BIN = process.env.LUMIVEX_BIN;
const ARTIFACTS = BIN ? path.resolve(BIN, '..', 'e2e-artifacts') : null;
const WAIT = 20_000;

const ERROR_COLOUR = 'rgb(248, 113, 113)'; // #f87171
const INFO_COLOUR = 'rgb(56, 189, 248)'; // #38bdf8

const T = {
  title: 'Lumivex - Ultra Düşük Gecikmeli Ekran Paylaşımı & 2. Ekran',
  start: 'Yansıtmayı Başlat',
  stop: 'Durdur',
  badPinLength: 'Lütfen 6 haneli geçerli PIN girin.',
  live: 'Canlı yayın aktarılıyor!',
  stopped: 'Yansıtma durduruldu.',
  closed: 'Bağlantı kapandı.',
  paired: 'Eşleşme sağlandı, WebRTC akışı başlatılıyor...',
};

let server; // { proc, port, base }
let context;
let userDataDir;

async function startServer() {
  assert.ok(BIN, 'LUMIVEX_BIN must point at the build\'s bin directory');
  const exe = path.join(BIN, 'lumivex-signaling');
  assert.ok(fs.existsSync(exe), `${exe} is missing: build the lumivex-signaling target first`);
  // Port 0: the server picks a free port and names it in its "listening on" line.
  const proc = spawn(exe, ['--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const port = await new Promise((resolve, reject) => {
    let stdout = '';
    const timer = setTimeout(() => reject(new Error(`no "listening on" line; stderr: ${stderr}`)), WAIT);
    proc.stdout.on('data', (d) => {
      stdout += d;
      const m = /listening on (\d+)\n/.exec(stdout);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`lumivex-signaling exited with ${code}; stderr: ${stderr}`));
    });
  });
  return { proc, port, base: `http://127.0.0.1:${port}` };
}

before(async () => {
  server = await startServer();
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivex-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream=fps=60',
    ],
    viewport: { width: 900, height: 1000 },
  });
  if (ARTIFACTS) fs.mkdirSync(ARTIFACTS, { recursive: true });
});

after(async () => {
  await context?.close();
  if (server) {
    server.proc.kill('SIGTERM');
    await new Promise((resolve) => {
      if (server.proc.exitCode !== null) resolve();
      else server.proc.once('exit', resolve);
    });
  }
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
});

// Installed before the page's own script: no STUN server, a spy on screen capture, and a
// record of every status line (text and whether it was shown as an error).
function senderInitScript() {
  window.LUMIVEX_ICE_SERVERS = [];
  window.__captureCalls = [];
  window.__captures = [];
  const media = navigator.mediaDevices;
  const realGetDisplayMedia = media.getDisplayMedia.bind(media);
  media.getDisplayMedia = async (constraints) => {
    window.__captureCalls.push(constraints);
    // The fake capture UI always grants; a visitor's refusal is played by the spy itself.
    if (window.__refuseCapture) throw new DOMException('Permission denied', 'NotAllowedError');
    const stream = await realGetDisplayMedia(constraints);
    window.__captures.push(stream);
    return stream;
  };
  window.__status = [];
  document.addEventListener('DOMContentLoaded', () => {
    const box = document.getElementById('statusBox');
    if (!box) return;
    let cls = box.className;
    // Several lines can be shown within one task (an error, then Stop's text at once), so the
    // records are replayed in order: each text change, then the class change that follows it.
    new MutationObserver((records) => {
      const after = new Array(records.length);
      let current = box.className;
      for (let i = records.length - 1; i >= 0; i--) {
        if (records[i].type === 'attributes') {
          after[i] = current;
          current = records[i].oldValue ?? '';
        }
      }
      let open = null;
      records.forEach((r, i) => {
        if (r.type === 'childList') {
          for (const node of r.addedNodes) {
            open = { text: node.textContent, error: cls.split(/\s+/).includes('error') };
            window.__status.push(open);
          }
        } else {
          cls = after[i];
          if (open) open.error = cls.split(/\s+/).includes('error');
        }
      });
    }).observe(box, { childList: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true });
  });
}

async function openSender() {
  const page = await context.newPage();
  const requests = [];
  const sockets = [];
  page.on('request', (r) => requests.push(r.url()));
  page.on('websocket', (ws) => sockets.push(ws.url()));
  await page.addInitScript(senderInitScript);
  await page.goto(`${server.base}/`);
  return { page, requests, sockets };
}

// The receiver's side: its own WebSocket to the server, and on request an RTCPeerConnection
// that answers the sender's offer through that socket.
async function openReceiver() {
  const page = await context.newPage();
  await page.goto(`${server.base}/healthz`);
  const pin = await page.evaluate((url) => new Promise((resolve, reject) => {
    const rx = { messages: [], pc: null, tracks: [], pendingIce: [] };
    window.rx = rx;
    const ws = new WebSocket(url);
    rx.ws = ws;
    ws.onerror = () => reject(new Error('receiver socket error'));
    ws.onmessage = async (event) => {
      const m = JSON.parse(event.data);
      rx.messages.push(m);
      if (m.type === 'pin') resolve(m.pin);
      if (m.type === 'ice' && m.payload && m.payload.candidate) {
        if (rx.pc && rx.pc.remoteDescription) await rx.pc.addIceCandidate(m.payload);
        else rx.pendingIce.push(m.payload);
      }
    };
  }), `ws://127.0.0.1:${server.port}/ws?role=receiver`);
  assert.match(pin, /^\d{6}$/);
  return { page, pin };
}

async function answerOffer(receiverPage) {
  await receiverPage.evaluate(async () => {
    const rx = window.rx;
    const offer = rx.messages.find((m) => m.type === 'offer');
    const pc = new RTCPeerConnection({ iceServers: [] });
    rx.pc = pc;
    pc.ontrack = (e) => rx.tracks.push(e.track.kind);
    pc.onicecandidate = (e) => {
      if (!e.candidate) return;
      rx.ws.send(JSON.stringify({
        type: 'ice', to: offer.from,
        payload: { candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex },
      }));
    };
    await pc.setRemoteDescription(offer.payload);
    for (const c of rx.pendingIce.splice(0)) await pc.addIceCandidate(c);
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    rx.ws.send(JSON.stringify({ type: 'answer', to: offer.from, payload: { sdp: answer.sdp, type: answer.type } }));
  });
}

const statusText = (page) => page.locator('#statusBox').textContent();
const statusColour = (page) => page.locator('#statusBox').evaluate((el) => getComputedStyle(el).color);
const statusLog = (page) => page.evaluate(() => window.__status);
const receiverMessages = (page) => page.evaluate(() => window.rx.messages);

async function waitForStatus(page, text) {
  await page.waitForFunction((t) => document.getElementById('statusBox').textContent === t, text, { timeout: WAIT });
}

async function waitForReceiver(page, predicateSource, arg) {
  await page.waitForFunction(predicateSource, arg, { timeout: WAIT });
}

async function assertIdle(page) {
  assert.equal(await page.locator('#startBtn').isVisible(), true, 'start button visible');
  assert.equal(await page.locator('#stopBtn').isVisible(), false, 'stop button hidden');
  assert.equal(await page.locator('#previewVideo').isVisible(), false, 'preview hidden');
}

async function assertCaptureReleased(page) {
  const states = await page.evaluate(() => window.__captures.flatMap((s) => s.getTracks().map((t) => t.readyState)));
  assert.ok(states.length > 0, 'a capture was made');
  assert.deepEqual([...new Set(states)], ['ended'], 'every captured track is stopped');
}

async function screenshot(page, name) {
  if (ARTIFACTS) await page.screenshot({ path: path.join(ARTIFACTS, name), fullPage: true });
}

test('the page is one self-contained document with its ids, texts and links', async () => {
  const { page, requests } = await openSender();
  try {
    assert.equal(await page.title(), T.title);
    assert.equal(await page.locator('html').getAttribute('lang'), 'tr');
    for (const id of ['pinInput', 'startBtn', 'stopBtn', 'statusBox', 'previewVideo']) {
      assert.equal(await page.locator(`#${id}`).count(), 1, `#${id} exists once`);
    }
    assert.equal(await page.locator('#startBtn').textContent(), T.start);
    assert.equal(await page.locator('#stopBtn').textContent(), T.stop);
    await assertIdle(page);
    assert.equal(await page.locator('#statusBox').isVisible(), false, 'status box hidden before any message');

    const pin = page.locator('#pinInput');
    assert.equal(await pin.getAttribute('maxlength'), '6');
    assert.equal(await pin.getAttribute('placeholder'), '123456');
    assert.equal(await pin.getAttribute('autocomplete'), 'off');
    const video = await page.locator('#previewVideo').evaluate((v) => ({ autoplay: v.autoplay, muted: v.muted, inline: v.playsInline }));
    assert.deepEqual(video, { autoplay: true, muted: true, inline: true });

    const body = await page.locator('body').innerText();
    for (const text of ['Lumivex v0.1.0 • Web Alıcı', 'Lumivex Alıcı Aktif',
      'Bu cihaz şu anda yerel ağda ekran alıcısı olarak çalışıyor.', '🖥️ Bu Tarayıcıdan Ekrana Paylaş',
      'Herhangi bir uygulama yüklemeden, bu bilgisayarın ekranını televizyona yansıtmak için ekrandaki 6 haneli PIN\'i girin.',
      '📥 Lumivex Uygulamaları',
      'Tam performans, ses iletimi ve 60 FPS ultra düşük gecikme için Lumivex uygulamasını indirin:']) {
      assert.ok(body.includes(text), `page shows "${text}"`);
    }

    const links = await page.locator('a').evaluateAll((as) => as.map((a) => ({ text: a.textContent.trim(), href: a.href, target: a.target })));
    const names = links.map((l) => l.text);
    assert.deepEqual(names, ['📱 Android (APK)', '🪟 Windows (x64)', '🍎 macOS (Apple Silicon/Intel)', 'Resmi İndirme Sayfası ve Rehber →']);
    const site = new URL(links[3].href);
    assert.equal(site.protocol, 'https:');
    for (const link of links) {
      assert.equal(link.target, '_blank', `${link.text} opens a new tab`);
      assert.ok(link.href.startsWith(site.href), `${link.text} points into the download site`);
    }
    assert.equal(new Set(links.map((l) => l.href)).size, 4, 'each link has its own address');

    // Nothing but the document itself was fetched (no fonts, scripts, images or icon).
    await page.waitForLoadState('networkidle');
    assert.deepEqual(requests, [`${server.base}/`]);
    const served = await (await fetch(`${server.base}/view`)).text();
    assert.equal(served, await (await fetch(`${server.base}/`)).text(), '"/view" serves the same page');
    await screenshot(page, 'landing_page_idle.png');
  } finally {
    await page.close();
  }
});

test('a PIN that is not 6 characters is refused without asking for capture', async () => {
  const { page } = await openSender();
  try {
    // The field holds at most 6 characters; surrounding blanks are trimmed before the length check.
    const typedPins = ['', '12345', '12345 ', ' 1234 '];
    for (const [i, typed] of typedPins.entries()) {
      await page.fill('#pinInput', typed);
      await page.click('#startBtn');
      await page.waitForFunction((n) => window.__status.length === n, i + 1, { timeout: WAIT });
      assert.equal(await statusText(page), T.badPinLength, `"${typed}" refused`);
      assert.equal(await statusColour(page), ERROR_COLOUR, `"${typed}" shown as an error`);
      await assertIdle(page);
    }
    assert.deepEqual(await page.evaluate(() => window.__captureCalls), [], 'capture never asked for');
  } finally {
    await page.close();
  }
});

test('a refused capture (refusal faked in the page) shows the browser\'s reason and opens no socket', async () => {
  const { page, sockets } = await openSender();
  try {
    await page.evaluate(() => { window.__refuseCapture = true; });
    await page.fill('#pinInput', '123456');
    await page.click('#startBtn');
    await waitForStatus(page, 'Ekran paylaşımı iptal edildi veya izin verilmedi: Permission denied');
    assert.equal(await statusColour(page), ERROR_COLOUR);
    await assertIdle(page);
    assert.equal(await page.locator('#startBtn').isEnabled(), true, 'start can be pressed again');
    assert.deepEqual(sockets, []);
  } finally {
    await page.close();
  }
});

test('a wrong PIN shows bad-pin and the page returns to idle', async () => {
  const receiver = await openReceiver();
  // Letters pass the page's length check and are refused by the server; so is a near miss.
  const nearMiss = receiver.pin.slice(0, 5) + String((Number(receiver.pin[5]) + 1) % 10);
  try {
    for (const wrong of ['abcdef', nearMiss]) {
      const { page } = await openSender();
      try {
        await page.fill('#pinInput', wrong);
        await page.click('#startBtn');
        await waitForStatus(page, T.closed);
        const log = (await statusLog(page)).map((s) => `${s.error ? 'E' : 'I'}:${s.text}`);
        const bad = log.indexOf('E:Hata: bad-pin');
        assert.ok(bad >= 0, `bad-pin shown as an error (${wrong}): ${log.join(' | ')}`);
        assert.deepEqual(log.slice(bad + 1), [`I:${T.stopped}`, `I:${T.closed}`]);
        assert.equal(await statusColour(page), INFO_COLOUR);
        await assertIdle(page);
        await assertCaptureReleased(page);
      } finally {
        await page.close();
      }
    }
    const types = (await receiverMessages(receiver.page)).map((m) => m.type);
    assert.deepEqual(types, ['pin'], 'the receiver heard of no sender');
  } finally {
    await receiver.page.close();
  }
});

for (const how of ['Durdur', 'the browser ending the capture', 'the receiver going away']) {
  test(`the right PIN pairs, streams to the receiver, and ${how} returns the page to idle`, async () => {
    const receiver = await openReceiver();
    const { page, sockets } = await openSender();
    try {
      await page.fill('#pinInput', receiver.pin);
      await page.click('#startBtn');

      // Paired: the receiver hears of "WebBrowser" as s1, then gets its offer and candidates.
      await waitForReceiver(receiver.page, () => window.rx.messages.some((m) => m.type === 'offer')
        && window.rx.messages.some((m) => m.type === 'ice'));
      const messages = await receiverMessages(receiver.page);
      assert.deepEqual(messages.find((m) => m.type === 'joined'), { type: 'joined', from: 's1', name: 'WebBrowser' });
      const offer = messages.find((m) => m.type === 'offer');
      assert.equal(offer.from, 's1');
      assert.deepEqual(Object.keys(offer), ['type', 'from', 'payload']);
      assert.equal(offer.payload.type, 'offer');
      assert.match(offer.payload.sdp, /^v=0/);
      assert.match(offer.payload.sdp, /m=video /);
      assert.match(offer.payload.sdp, /m=audio /, 'the captured audio is offered too');
      const ice = messages.filter((m) => m.type === 'ice');
      for (const m of ice) {
        assert.equal(m.from, 's1');
        assert.match(m.payload.candidate, /^candidate:/);
        assert.equal(typeof m.payload.sdpMLineIndex, 'number');
      }
      assert.doesNotMatch(ice.map((m) => m.payload.candidate).join('\n'), /typ srflx|typ relay/, 'host candidates only');
      assert.deepEqual(sockets, [`ws://127.0.0.1:${server.port}/ws?role=sender&name=WebBrowser`]);

      const log = (await statusLog(page)).map((s) => s.text);
      assert.ok(log.includes(T.paired), `status went through pairing: ${log.join(' | ')}`);
      assert.equal(await statusText(page), T.paired);
      assert.equal(await page.locator('#startBtn').isVisible(), false);
      assert.equal(await page.locator('#stopBtn').isVisible(), true);
      assert.equal(await page.locator('#previewVideo').isVisible(), true);
      const constraints = await page.evaluate(() => window.__captureCalls);
      assert.equal(constraints.length, 1);
      assert.equal(constraints[0].audio, true);
      assert.equal(constraints[0].video.frameRate, 60);

      // The receiver answers through its socket; the page applies it and media flows.
      await answerOffer(receiver.page);
      await waitForStatus(page, T.live);
      assert.equal(await statusColour(page), INFO_COLOUR);
      await waitForReceiver(receiver.page, () => window.rx.pc.connectionState === 'connected');
      assert.deepEqual((await receiver.page.evaluate(() => window.rx.tracks)).sort(), ['audio', 'video']);
      await page.waitForFunction(() => document.getElementById('previewVideo').videoWidth > 0, null, { timeout: WAIT });
      if (how === 'Durdur') await screenshot(page, 'landing_page_streaming.png');

      if (how === 'Durdur') {
        await page.click('#stopBtn');
      } else if (how === 'the browser ending the capture') {
        await page.evaluate(() => window.__captures[0].getVideoTracks()[0].dispatchEvent(new Event('ended')));
      } else {
        await receiver.page.evaluate(() => window.rx.ws.close());
      }
      await waitForStatus(page, T.closed);
      const ending = (await statusLog(page)).map((s) => `${s.error ? 'E' : 'I'}:${s.text}`);
      const expected = [`I:${T.stopped}`, `I:${T.closed}`];
      if (how === 'the receiver going away') expected.unshift('E:Hata: receiver-gone');
      assert.deepEqual(ending.slice(-expected.length), expected);
      await assertIdle(page);
      await assertCaptureReleased(page);
      if (how === 'the receiver going away') return;
      await waitForReceiver(receiver.page, () => window.rx.messages.some((m) => m.type === 'left'));
      assert.deepEqual((await receiverMessages(receiver.page)).find((m) => m.type === 'left'), { type: 'left', from: 's1' });
    } finally {
      await page.close();
      await receiver.page.close();
    }
  });
}

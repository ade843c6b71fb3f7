// The dashboard page in headless Chromium: against a running agent fed with
// log lines, and against crafted metrics documents served to the page.
//
// Env: QUELLAN_BINARY (the agent), QUELLAN_BUILD_DIR (screenshots go to
// <build>/browser/). Run: node dashboard.test.js
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const BINARY = process.env.QUELLAN_BINARY;
const BUILD_DIR = process.env.QUELLAN_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
const SHOTS = path.join(BUILD_DIR, 'browser');
const FAKE = 'http://quellan.test';

// ---------------------------------------------------------------------------
// Small helpers

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of names) {
      const p = path.join(dir || '.', name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        if (fs.statSync(p).isFile()) return p;
      } catch (_) { /* not here */ }
    }
  }
  return null;
}

async function waitFor(cond, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await cond();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    }).on('error', reject);
  });
}

// An ingest endpoint that accepts every batch.
async function startSink() {
  const sink = { posts: 0 };
  sink.server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      sink.posts++;
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('ok');
    });
  });
  await new Promise((r) => sink.server.listen(0, '127.0.0.1', r));
  sink.url = `http://127.0.0.1:${sink.server.address().port}/ingest`;
  return sink;
}

async function startAgent(dir, logPath, endpoint) {
  const port = await freePort();
  const cfgPath = path.join(dir, 'config.json');
  fs.writeFileSync(cfgPath, JSON.stringify({
    logs: [logPath],
    endpoint,
    dashboard_addr: `127.0.0.1:${port}`,
    start_at_end: false,
    poll_interval_ms: 20,
    batch_interval_sec: 1,
  }));
  const child = spawn(BINARY, ['-config', cfgPath], { stdio: ['ignore', 'ignore', 'pipe'] });
  const agent = { child, port, url: `http://127.0.0.1:${port}/`, stderr: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => { agent.stderr += c; });
  agent.exited = new Promise((r) => child.on('exit', (code, sig) => r({ code, sig })));
  await waitFor(async () => (await get(agent.url)).status === 200, 'the agent dashboard', 15000);
  return agent;
}

async function stopAgent(agent) {
  if (agent.child.exitCode !== null) return agent.child.exitCode;
  agent.child.kill('SIGTERM');
  const { code } = await agent.exited;
  return code;
}

// ---------------------------------------------------------------------------
// The page as the script leaves it.

function pageState(page) {
  return page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    return {
      linesTotal: t('linesTotal'),
      droppedLines: t('droppedLines'),
      bSent: t('bSent'),
      bFail: t('bFail'),
      bDrop: t('bDrop'),
      tags: Array.from(document.querySelectorAll('#levels .tag')).map((e) => e.textContent),
      levelsText: t('levels'),
      topErrorsHTML: document.getElementById('topErrors').innerHTML,
      topErrors: t('topErrors'),
      pathTotal: document.getElementById('pathTotal').getAttribute('d'),
      pathErr: document.getElementById('pathErr').getAttribute('d'),
      preview: t('preview'),
    };
  });
}

// A context whose every request to the fake origin is answered by `serve`.
async function craftedPage(browser, pageHTML) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const state = {
    doc: { counters: {}, levels: {}, top_errors: [], series: [] },
    body: null,     // raw body overriding doc
    abort: false,   // answer /api/metrics with a connection failure
    metricsRequests: 0,
    preview: [],    // queued answers for /api/preview: {text, delayMs}
    files: [],      // the /api/files document
    foreign: [],    // any request that left the fake origin
  };
  await ctx.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== FAKE) {
      state.foreign.push(url.href);
      return route.abort();
    }
    if (url.pathname === '/api/metrics') {
      state.metricsRequests++;
      if (state.abort) return route.abort('connectionrefused');
      const body = state.body !== null ? state.body : JSON.stringify(state.doc) + '\n';
      return route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body });
    }
    if (url.pathname === '/api/files') {
      return route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8',
        body: JSON.stringify(state.files) + '\n' });
    }
    if (url.pathname === '/api/preview') {
      const next = state.preview.shift() || { text: '', delayMs: 0 };
      if (next.delayMs) await new Promise((r) => setTimeout(r, next.delayMs));
      return route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: next.text });
    }
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: pageHTML });
  });
  const page = await ctx.newPage();
  await page.goto(FAKE + '/');
  return { ctx, page, state };
}

// Serves `doc` and waits until the page shows what `ready` expects.
async function show(page, state, doc, ready, what) {
  state.doc = doc;
  state.body = null;
  state.abort = false;
  return waitFor(async () => {
    const s = await pageState(page);
    return ready(s) ? s : false;
  }, what, 8000);
}

// Waits until the page has made `n` more metrics requests than now.
async function moreRefreshes(state, n) {
  const from = state.metricsRequests;
  await waitFor(() => state.metricsRequests >= from + n, `${n} more refreshes`, 8000);
}

const series = (...counts) => counts.map((c, i) => ({ ts_unix: 1700000000 + 5 * i, counts: c }));

// ---------------------------------------------------------------------------
// Tests

const tests = [];
function test(name, fn) { tests.push({ name, fn }); }

test('chart paths are exact, each line on its own scale', async ({ page, state }) => {
  const cases = [
    {
      name: 'totals 0, 5, 10',
      series: series({}, { INFO: 5 }, { INFO: 3, ERROR: 7 }),
      total: 'M6.00 114.00 L500.00 60.00 L994.00 6.00',
      err: 'M6.00 114.00 L500.00 114.00 L994.00 6.00',
    },
    {
      name: 'one point',
      series: series({ INFO: 4, ERROR: 1 }),
      total: 'M6.00 6.00',
      err: 'M6.00 6.00',
    },
    { name: 'empty series', series: [], total: '', err: '' },
    {
      name: 'a point without ERROR counts 0 for red and still adds to the total',
      series: series({ INFO: 2 }, { WARN: 1, ERROR: 1 }),
      total: 'M6.00 6.00 L994.00 6.00',
      err: 'M6.00 114.00 L994.00 6.00',
    },
    {
      name: 'all zeros lie flat at the bottom',
      series: series({}, {}, {}),
      total: 'M6.00 114.00 L500.00 114.00 L994.00 114.00',
      err: 'M6.00 114.00 L500.00 114.00 L994.00 114.00',
    },
    {
      name: 'two decimals of uneven steps',
      series: series({ INFO: 0 }, { INFO: 1 }, { DEBUG: 2 }, { TRACE: 1, INFO: 2 }),
      total: 'M6.00 114.00 L335.33 78.00 L664.67 42.00 L994.00 6.00',
      err: 'M6.00 114.00 L335.33 114.00 L664.67 114.00 L994.00 114.00',
    },
    {
      name: 'one ERROR line among many reaches the top',
      series: series({ INFO: 900 }, { INFO: 999, ERROR: 1 }, { INFO: 50 }),
      total: 'M6.00 16.80 L500.00 6.00 L994.00 108.60',
      err: 'M6.00 114.00 L500.00 6.00 L994.00 114.00',
    },
    {
      name: 'absent and null counts count 0; other values go through Number',
      series: [{ ts_unix: 1 }, { ts_unix: 2, counts: null }, { ts_unix: 3, counts: { INFO: null, ERROR: '2' } }],
      total: 'M6.00 114.00 L500.00 114.00 L994.00 6.00',
      err: 'M6.00 114.00 L500.00 114.00 L994.00 6.00',
    },
  ];
  let i = 0;
  for (const c of cases) {
    // A marker in lines_total tells this document's refresh from the previous one's.
    const marker = String(1000 + i++);
    const s = await show(page, state, { counters: { lines_total: marker }, series: c.series },
      (st) => st.linesTotal === marker, c.name);
    assert.equal(s.pathTotal, c.total, `${c.name}: total path`);
    assert.equal(s.pathErr, c.err, `${c.name}: error path`);
  }
});

test('figures, number rule and a missing counters object', async ({ page, state }) => {
  let s = await show(page, state, {
    counters: {
      lines_total: 12, dropped_lines_total: 3, batches_sent_total: 4,
      batches_failed_total: 5, batches_dropped_total: 6, rotate_events_total: 9,
    },
  }, (st) => st.linesTotal === '12', 'the figures');
  assert.deepEqual([s.linesTotal, s.droppedLines, s.bSent, s.bFail, s.bDrop], ['12', '3', '4', '5', '6']);

  // Above 2^53 the browser's number type decides the digits.
  s = await show(page, state, { counters: { lines_total: 18446744073709551615, batches_sent_total: null } },
    (st) => st.linesTotal !== '12', 'a huge counter');
  assert.equal(s.linesTotal, '18446744073709552000');
  assert.deepEqual([s.droppedLines, s.bSent, s.bFail, s.bDrop], ['0', '0', '0', '0']);

  await show(page, state, { counters: { lines_total: 7 } }, (st) => st.linesTotal === '7', 'reset');
  s = await show(page, state, { levels: { INFO: 1 } }, (st) => st.linesTotal === '0', 'no counters object');
  assert.deepEqual([s.linesTotal, s.droppedLines, s.bSent, s.bFail, s.bDrop], ['0', '0', '0', '0', '0']);
  await show(page, state, { counters: { lines_total: 7 } }, (st) => st.linesTotal === '7', 'reset');
  s = await show(page, state, { counters: null }, (st) => st.linesTotal === '0', 'null counters');
  assert.equal(s.bDrop, '0');
});

test('level tags sorted, top errors as lines or (none)', async ({ page, state }) => {
  let s = await show(page, state, {
    levels: { WARN: 2, ERROR: 1, INFO: 7 },
    top_errors: [{ key: 'timeout', value: 3 }, { key: 'refused', value: 1 }],
  }, (st) => st.tags.length === 3, 'three tags');
  assert.deepEqual(s.tags, ['ERROR: 1', 'INFO: 7', 'WARN: 2']);
  assert.equal(s.levelsText, 'ERROR: 1 INFO: 7 WARN: 2');
  assert.equal(s.topErrorsHTML, 'timeout: 3<br>refused: 1');

  s = await show(page, state, { levels: {}, top_errors: [] }, (st) => st.tags.length === 0, 'no levels');
  assert.equal(s.levelsText, '');
  assert.equal(s.topErrors, '(none)');

  await show(page, state, { levels: { B: 1, a: 1, A: 1 }, top_errors: [{ key: 'x', value: 1 }] },
    (st) => st.tags.length === 3 && st.topErrors === 'x: 1', 'case order');
  s = await pageState(page);
  assert.deepEqual(s.tags, ['A: 1', 'B: 1', 'a: 1'], 'by character code');

  s = await show(page, state, {}, (st) => st.topErrors === '(none)', 'missing top errors');
  assert.deepEqual(s.tags, []);
});

test('preview button shows the preview text unchanged, the last answer wins', async ({ page, state }) => {
  const text = '{\n  "collector_id": "abc",\n  "note": "<b>not markup</b> & more"\n}';
  state.preview.push({ text, delayMs: 0 });
  await page.click('#btnPreview');
  await waitFor(async () => (await pageState(page)).preview === text, 'the preview text');
  assert.equal(await page.locator('#preview b').count(), 0, 'shown as text, not markup');

  // Two quick clicks: the slow first answer arrives last and stays.
  state.preview.push({ text: 'first (slow)', delayMs: 2000 }, { text: 'second (fast)', delayMs: 0 });
  await page.click('#btnPreview');
  await page.click('#btnPreview');
  await waitFor(async () => (await pageState(page)).preview === 'second (fast)', 'the fast answer');
  await waitFor(async () => (await pageState(page)).preview === 'first (slow)', 'the slow answer');
});

test('a failed or unreadable refresh leaves the last values', async ({ page, state }) => {
  const doc = {
    counters: { lines_total: 42, batches_sent_total: 2 },
    levels: { INFO: 40, ERROR: 2 },
    top_errors: [{ key: 'panic', value: 2 }],
    series: series({ INFO: 1 }, { INFO: 3, ERROR: 2 }),
  };
  const before = await show(page, state, doc, (st) => st.linesTotal === '42', 'the document');
  for (const [name, set] of [
    ['connection refused', () => { state.abort = true; }],
    ['not JSON', () => { state.abort = false; state.body = '<html>oops'; }],
    ['JSON null', () => { state.body = 'null'; }],
    ['a bad top-error item', () => { state.body = JSON.stringify({ counters: { lines_total: 1 }, top_errors: [null] }); }],
  ]) {
    set();
    await moreRefreshes(state, 2);
    assert.deepEqual(await pageState(page), before, name);
  }
  // And it tries again: the next good document shows.
  await show(page, state, { counters: { lines_total: 43 } }, (st) => st.linesTotal === '43', 'recovery');
});

test('files card: one row per file, its error beside the state, text never markup', async ({ page, state }) => {
  state.files = [
    { path: '/var/log/<b>x</b>.log', pattern: '/var/log/*.log', state: 'reading', offset: 10, size: 10,
      lines: 12, rotations: 0, last_error: '', last_read_unix: 0 },
    { path: '/var/log/y.log', pattern: '/var/log/y.log', state: 'refused', offset: 0, size: 0,
      lines: 0, rotations: 0, last_error: 'open /var/log/y.log: not a regular file', last_read_unix: 0 },
  ];
  const rows = await waitFor(async () => {
    const r = await page.evaluate(() => Array.from(document.querySelectorAll('#files tr'))
      .map((tr) => Array.from(tr.children).map((td) => td.textContent)));
    return r.length === 2 ? r : false;
  }, 'the files rows', 8000);
  assert.deepEqual(rows, [
    ['/var/log/<b>x</b>.log', 'reading', '12', '-'],
    ['/var/log/y.log', 'refused (open /var/log/y.log: not a regular file)', '0', '-'],
  ]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#files b').length), 0);
  state.files = [];
  await waitFor(async () => (await page.evaluate(() => document.querySelectorAll('#files tr').length)) === 0,
    'the rows gone', 8000);
});

test('refreshes come about every 1500 ms', async ({ state }) => {
  const t0 = Date.now();
  await moreRefreshes(state, 1);
  const t1 = Date.now();
  await moreRefreshes(state, 3);
  const per = (Date.now() - t1) / 3;
  assert.ok(per > 1000 && per < 2500, `interval ${per} ms (first wait ${t1 - t0} ms)`);
});

async function crafted(browser, pageHTML) {
  const { ctx, page, state } = await craftedPage(browser, pageHTML);
  const results = [];
  try {
    for (const t of tests) {
      try {
        await t.fn({ page, state });
        results.push({ name: t.name, ok: true });
      } catch (e) {
        results.push({ name: t.name, ok: false, err: e });
      }
    }
    // A full picture of crafted data, to look at the chart.
    const pts = [];
    for (let i = 0; i < 40; i++) {
      pts.push({ INFO: 20 + Math.round(15 * Math.sin(i / 4)), WARN: i % 7, ERROR: i % 9 === 0 ? 6 : i % 3 });
    }
    await show(page, state, {
      counters: { lines_total: 128734, dropped_lines_total: 0, batches_sent_total: 240,
        batches_failed_total: 3, batches_dropped_total: 0 },
      levels: { INFO: 101233, WARN: 20011, ERROR: 7421, DEBUG: 69 },
      top_errors: [{ key: 'timeout', value: 5120 }, { key: 'refused', value: 1400 },
        { key: 'failed', value: 880 }, { key: 'exception', value: 21 }],
      series: series(...pts),
    }, (st) => st.linesTotal === '128734', 'the crafted picture');
    await page.screenshot({ path: path.join(SHOTS, 'dashboard-crafted.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(SHOTS, 'dashboard-narrow.png'), fullPage: true });
    results.push({
      name: 'the page loads nothing from elsewhere',
      ok: state.foreign.length === 0,
      err: new Error(`foreign requests: ${state.foreign.join(', ')}`),
    });
  } finally {
    await ctx.close();
  }
  return results;
}

// The live agent: lines appended to its log show up on the page.
async function live(browser) {
  const results = [];
  const record = (name, ok, err) => results.push({ name, ok, err });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quellan-browser-'));
  const logPath = path.join(dir, 'app.log');
  fs.writeFileSync(logPath, '');
  const sink = await startSink();
  const agent = await startAgent(dir, logPath, sink.url);
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await ctx.newPage();
  let metricsFailures = 0;
  page.on('requestfailed', (r) => { if (r.url().endsWith('/api/metrics')) metricsFailures++; });
  let pageHTML = null;
  try {
    const served = await get(agent.url);
    pageHTML = served.body;
    await page.goto(agent.url);
    const id = JSON.parse((await get(agent.url + 'api/metrics')).body).collector_id;
    try {
      assert.equal(await page.locator('.id').textContent(), id);
      await waitFor(async () => (await pageState(page)).topErrors === '(none)', 'the first refresh');
      const s = await pageState(page);
      assert.deepEqual([s.linesTotal, s.tags.length], ['0', 0]);
      record('live: a fresh agent shows its identifier, zeros and (none)', true);
    } catch (e) {
      record('live: a fresh agent shows its identifier, zeros and (none)', false, e);
    }

    try {
      fs.appendFileSync(logPath, [
        '2026-01-01T10:00:00Z INFO GET /api 200 took=12ms',
        '2026-01-01T10:00:01Z INFO GET /api 200',
        '2026-01-01T10:00:02Z INFO GET /health 200',
        '2026-01-01T10:00:03Z ERROR upstream timeout after 30s',
        '2026-01-01T10:00:04Z ERROR db timeout; connection refused',
        '2026-01-01T10:00:05Z WARN retry failed once',
        '',
      ].join('\n'));
      const s = await waitFor(async () => {
        const st = await pageState(page);
        return st.linesTotal === '6' && st.tags.length === 3 ? st : false;
      }, 'six lines on the page', 15000);
      assert.deepEqual(s.tags, ['ERROR: 2', 'INFO: 3', 'WARN: 1']);
      assert.equal(s.topErrorsHTML, 'timeout: 2<br>failed: 1<br>refused: 1');
      record('live: figures, level tags and top errors follow the log', true);
    } catch (e) {
      record('live: figures, level tags and top errors follow the log', false, e);
    }

    try {
      const s = await waitFor(async () => {
        const st = await pageState(page);
        return Number(st.bSent) >= 2 && st.pathTotal.includes(' L') ? st : false;
      }, 'batches sent and a chart', 15000);
      assert.ok(sink.posts >= Number(s.bSent), `sink saw ${sink.posts}, page shows ${s.bSent}`);
      assert.match(s.pathTotal, /^M6\.00 \d+\.\d\d( L\d+\.\d\d \d+\.\d\d)+$/);
      assert.match(s.pathErr, /^M6\.00 \d+\.\d\d( L\d+\.\d\d \d+\.\d\d)+$/);
      record('live: batches sent and the chart grow every interval', true);
    } catch (e) {
      record('live: batches sent and the chart grow every interval', false, e);
    }

    try {
      fs.appendFileSync(logPath, 'ERROR worker panic: exception in handler\nINFO recovered\n');
      await waitFor(async () => (await pageState(page)).linesTotal === '8', 'eight lines', 15000);
      const s = await pageState(page);
      assert.deepEqual(s.tags, ['ERROR: 3', 'INFO: 4', 'WARN: 1']);
      assert.equal(s.topErrorsHTML,
        'timeout: 2<br>exception: 1<br>failed: 1<br>panic: 1<br>refused: 1');
      await page.click('#btnPreview');
      const preview = await waitFor(async () => (await pageState(page)).preview, 'the preview');
      const doc = JSON.parse(preview);
      assert.equal(doc.collector_id, id);
      assert.equal(doc.levels.ERROR, 3);
      assert.equal(doc.counters.lines_total, 8);
      assert.ok(preview.startsWith('{\n  "collector_id": '), 'indented as served');
      // Let a batch or two more come in so the picture has a chart.
      await waitFor(async () => (await pageState(page)).pathTotal.split(' L').length >= 4, 'four points', 15000);
      await page.screenshot({ path: path.join(SHOTS, 'dashboard.png'), fullPage: true });
      record('live: new lines update the page; the preview shows the next batch', true);
    } catch (e) {
      record('live: new lines update the page; the preview shows the next batch', false, e);
    }

    try {
      const before = await pageState(page);
      const code = await stopAgent(agent);
      assert.equal(code, 0, 'the agent stops with status 0');
      const from = metricsFailures;
      await waitFor(() => metricsFailures >= from + 2, 'two failed refreshes', 10000);
      assert.deepEqual(await pageState(page), before);
      record('live: an unreachable server leaves the last values in place', true);
    } catch (e) {
      record('live: an unreachable server leaves the last values in place', false, e);
    }
  } finally {
    await ctx.close();
    await stopAgent(agent);
    sink.server.close();
    if (results.some((r) => !r.ok)) process.stderr.write(`agent stderr:\n${agent.stderr}\n`);
    fs.rmSync(dir, { recursive: true, force: true });
  }
  return { results, pageHTML };
}

async function main() {
  if (!BINARY) throw new Error('QUELLAN_BINARY is not set');
  const exe = findOnPath(['chromium', 'chromium-browser', 'google-chrome-stable', 'google-chrome']);
  if (!exe) throw new Error('no chromium on PATH');
  fs.mkdirSync(SHOTS, { recursive: true });
  const args = ['--disable-gpu', '--disable-dev-shm-usage'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: exe, args, headless: true });
  let results = [];
  try {
    const l = await live(browser);
    results = results.concat(l.results);
    results = results.concat(await crafted(browser, l.pageHTML));
  } finally {
    await browser.close();
  }
  let failed = 0;
  for (const r of results) {
    if (r.ok) {
      console.log(`ok - ${r.name}`);
    } else {
      failed++;
      console.log(`not ok - ${r.name}\n  ${String((r.err && r.err.stack) || r.err).split('\n').join('\n  ')}`);
    }
  }
  console.log(`${results.length - failed}/${results.length} passed; screenshots in ${SHOTS}`);
  process.exitCode = failed === 0 ? 0 : 1;
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});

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

// `opts`: port (default a free one), logs (default [logPath]), batch_interval_sec (default 1).
async function startAgent(dir, logPath, endpoint, opts = {}) {
  const port = opts.port || await freePort();
  const cfgPath = path.join(dir, `config-${port}.json`);
  fs.writeFileSync(cfgPath, JSON.stringify({
    logs: opts.logs || [logPath],
    endpoint,
    dashboard_addr: `127.0.0.1:${port}`,
    start_at_end: false,
    poll_interval_ms: 20,
    batch_interval_sec: opts.batch_interval_sec || 1,
    ...(opts.config || {}),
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

// The header, the scales, the cards and the banner as the script leaves them.
function extraState(page) {
  return page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    const ids = ['hostName', 'hdrCollector', 'uptime', 'endpoint', 'lastSent', 'seriesSpan',
      'yTotalMax', 'yTotalMid', 'yErrMax', 'yErrMid', 'xFirst', 'xMid', 'xLast',
      'levelsEmpty', 'chartEmpty', 'latLastP50', 'latLastP90', 'latLastP99', 'latLastMax',
      'latRunP50', 'latRunP90', 'latRunP99', 'latRunMax', 'latCount', 'latChartMax',
      'http1xx', 'http2xx', 'http3xx', 'http4xx', 'http5xx', 'httpShare5xx', 'httpShareOf',
      'ttTime', 'ttTotal', 'ttErr', 'ttP99', 'banner', 'linesTotal'];
    const out = {};
    for (const id of ids) out[id] = t(id);
    out.title = document.title;
    out.bannerShown = !document.getElementById('banner').hidden;
    out.tooltipShown = !document.getElementById('tooltip').hidden;
    out.previewBarShown = !document.getElementById('previewBar').hidden;
    out.pathP99 = document.getElementById('pathP99').getAttribute('d');
    out.axisTitles = Array.from(document.querySelectorAll('.axisTitle')).map((e) => e.textContent);
    return out;
  });
}

// What the page shows of delivery trouble: texts, and which figures are coloured.
function troubleState(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const out = {};
    for (const id of ['bFail', 'bDrop', 'droppedLines', 'lastSent', 'lastSentAge', 'lastError',
      'lineQueue', 'batchQueue', 'version', 'lastReload']) {
      out[id] = el(id).textContent;
      out[id + 'Red'] = el(id).classList.contains('trouble') &&
        getComputedStyle(el(id)).color !== getComputedStyle(el('bSent')).color;
    }
    out.lastErrorShown = !el('lastError').hidden && el('lastError').offsetParent !== null;
    out.files = Array.from(document.querySelectorAll('#files tr'))
      .map((tr) => Array.from(tr.children).map((td) => td.textContent));
    return out;
  });
}

// Serves `doc` and waits until the added parts show what `ready` expects.
async function showExtra(page, state, doc, ready, what) {
  state.doc = doc;
  state.body = null;
  state.abort = false;
  return waitFor(async () => {
    const s = await extraState(page);
    return ready(s) ? s : false;
  }, what, 8000);
}

// Moves the pointer over point i of n on the chart.
async function hoverPoint(page, i, n) {
  const box = await page.locator('#chart').boundingBox();
  const x = box.x + ((6 + i * 988 / Math.max(1, n - 1)) / 1000) * box.width;
  await page.mouse.move(x, box.y + box.height / 2);
}

// No element sticks out of the viewport sideways.
function horizontalOverflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
}

const lat = (count, p50, p90, p99, max) => ({ count, sum_ms: count * p50, max_ms: max, p50_ms: p50, p90_ms: p90, p99_ms: p99 });

// A document as the agent serves it, with latencies and HTTP classes per point.
function fullDoc(extra) {
  const pts = [];
  for (let i = 0; i < 8; i++) {
    pts.push({
      ts_unix: 1766217600 + 5 * i,  // 2025-12-20 08:00:00 UTC onwards
      counts: { INFO: 10 + i, ERROR: i % 4, WARN: 1 },
      latency: i === 7 ? lat(12, 23, 180, 5003, 5003) : lat(3 + i, 20 + i, 90, 400 + 100 * i, 900),
      http: i === 7 ? { '2xx': 6, '4xx': 1, '5xx': 1 } : { '2xx': 3 },
    });
  }
  return Object.assign({
    collector_id: '0123456789ab',
    hostname: 'web-01.example',
    endpoint: 'https://ingest.example:8443/v1?token=***',
    now_unix: 1766217645,
    counters: { lines_total: 321, batches_sent_total: 7 },
    levels: { INFO: 300, ERROR: 12, WARN: 9 },
    http: { '1xx': 2, '2xx': 250, '3xx': 11, '4xx': 7, '5xx': 5, other: 1 },
    top_errors: [{ key: 'timeout', value: 4 }],
    series: pts,
    uptime_seconds: 3725,
    latency: lat(80, 25, 200, 4900, 5003),
    log_files: 2,
    last_sent_unix: 1766217641,
  }, extra || {});
}

// A context whose every request to the fake origin is answered by `serve`.
async function craftedPage(browser, pageHTML) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 }, timezoneId: 'UTC' });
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
    ['/var/log/<b>x</b>.log', 'reading', '12', '-', '0 B', '0'],
    ['/var/log/y.log', 'refused (open /var/log/y.log: not a regular file)', '0', '-', '0 B', '0'],
  ]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#files b').length), 0);
  state.files = [];
  await waitFor(async () => (await page.evaluate(() => document.querySelectorAll('#files tr').length)) === 0,
    'the rows gone', 8000);
});

test('files card: unread bytes (size minus offset, red above 0) and rotations', async ({ page, state }) => {
  const row = (path, offset, size, rotations) => ({ path, pattern: path, state: 'reading', offset, size,
    lines: 1, rotations, last_error: '', last_read_unix: 0 });
  state.files = [row('/a.log', 100, 100, 0), row('/b.log', 10, 1034, 3), row('/c.log', 0, 3 * 1048576 + 1, 12),
    row('/d.log', 500, 20, 1)];
  const rows = await waitFor(async () => {
    const r = await page.evaluate(() => Array.from(document.querySelectorAll('#files tr'))
      .map((tr) => [tr.children[4].textContent, tr.children[5].textContent,
        tr.children[4].classList.contains('trouble')]));
    return r.length === 4 ? r : false;
  }, 'the files rows', 8000);
  // A size below the offset (truncated, not yet seen) is nothing unread.
  assert.deepEqual(rows, [['0 B', '0', false], ['1.0 KiB', '3', true], ['3.0 MiB', '12', true], ['0 B', '1', false]]);
  state.files = [];
  await waitFor(async () => (await page.evaluate(() => document.querySelectorAll('#files tr').length)) === 0,
    'the rows gone', 8000);
});

test('sources card: hidden without sources; one row per source, worst ERROR share first and marked, sparkline', async ({ page, state }) => {
  const src = (labels, lines, errors, http, x5, p99, files, unread, trend) => ({
    labels, lines: 0, levels: {}, http: {}, dropped_lines: 0, files, unread_bytes: unread,
    last: { seconds: 5, lines, errors, http, http_5xx: x5,
      latency: { count: p99 > 0 ? 1 : 0, sum_ms: p99, max_ms: p99, p50_ms: p99, p90_ms: p99, p99_ms: p99 } },
    trend,
  });
  const base = { counters: {}, levels: {}, series: series({}) };
  await waitFor(async () => page.evaluate(() => document.getElementById('sourcesRow').hidden), 'no card', 8000);
  state.doc = Object.assign({}, base, { sources: [
    src({}, 10, 0, 0, 0, 0, 1, 0, [10]),
    src({ service: 'nginx', team: '<i>edge</i>' }, 50, 5, 40, 4, 120, 2, 2048, [20, 50]),
    src({ service: 'api' }, 100, 25, 0, 0, 0, 1, 0, [100, 0, 100]),
  ] });
  const got = await waitFor(async () => {
    const r = await page.evaluate(() => ({
      hidden: document.getElementById('sourcesRow').hidden,
      rows: Array.from(document.querySelectorAll('#sources tr')).map((tr) => ({
        cells: Array.from(tr.children).slice(0, 7).map((td) => td.textContent),
        worst: tr.classList.contains('worst'),
        spark: tr.querySelector('svg.spark path').getAttribute('d'),
      })),
      markup: document.querySelectorAll('#sources i').length,
    }));
    return !r.hidden && r.rows.length === 3 ? r : false;
  }, 'the sources rows', 8000);
  assert.deepEqual(got.rows.map((r) => r.cells), [
    ['service=api', '20.0', '25.0 %', '0.0 %', '—', '1', '0 B'],
    ['service=nginx, team=<i>edge</i>', '10.0', '10.0 %', '10.0 %', '120 ms', '2', '2.0 KiB'],
    ['(no labels)', '2.0', '0.0 %', '0.0 %', '—', '1', '0 B'],
  ]);
  assert.deepEqual(got.rows.map((r) => r.worst), [true, false, false]);
  assert.equal(got.rows[0].spark, 'M0.0 1.0 L40.0 16.0 L80.0 1.0');
  assert.equal(got.markup, 0);
  state.doc = base;
  await waitFor(async () => page.evaluate(() => document.getElementById('sourcesRow').hidden), 'the card gone', 8000);
});

test('delivery trouble: failed and dropped coloured above 0, the age of the last delivery, the reason, the queues', async ({ page, state }) => {
  const base = { counters: { lines_total: 5, batches_sent_total: 3 }, now_unix: 1766217645,
    last_sent_unix: 1766217641, batch_interval_sec: 5, started_unix: 1766217000 };
  await showExtra(page, state, fullDoc(base), (st) => st.linesTotal === '5', 'a healthy document');
  let t = await troubleState(page);
  assert.deepEqual([t.bFail, t.bFailRed, t.bDrop, t.bDropRed, t.droppedLinesRed], ['0', false, '0', false, false]);
  assert.deepEqual([t.lastSent, t.lastSentAge, t.lastSentAgeRed], ['08:00:41', '4 s ago', false]);
  assert.equal(t.lastErrorShown, false);
  // A document without the agent's members (an older agent) shows dashes.
  assert.deepEqual([t.lineQueue, t.batchQueue, t.version, t.lastReload], ['—', '—', '—', '—']);

  const cases = [
    // [name, members, want]
    ['ten s, exactly two intervals: not late', { now_unix: 1766217651 }, { age: '10 s ago', late: false }],
    ['eleven s: late', { now_unix: 1766217652 }, { age: '11 s ago', late: true }],
    ['minutes late', { now_unix: 1766217641 + 125 }, { age: '2 min 5 s ago', late: true }],
    ['never, two intervals after the start: late', { last_sent_unix: 0, now_unix: 1766217011 },
      { age: '', late: true, sent: 'never' }],
    ['never, just started', { last_sent_unix: 0, now_unix: 1766217004 }, { age: '', late: false, sent: 'never' }],
  ];
  for (const [name, extra, want] of cases) {
    const lines = String(Math.floor(Math.random() * 1e9));
    await showExtra(page, state, fullDoc(Object.assign({}, base, extra, { counters: { lines_total: Number(lines) } })),
      (st) => st.linesTotal === lines, name);
    t = await troubleState(page);
    assert.equal(t.lastSentAge, want.age, name);
    assert.equal(t.lastSentRed, want.late, name);
    if (want.age !== '') assert.equal(t.lastSentAgeRed, want.late, name);
    if (want.sent) assert.equal(t.lastSent, want.sent, name);
  }

  await showExtra(page, state, fullDoc(Object.assign({}, base, {
    counters: { lines_total: 6, batches_sent_total: 3, batches_failed_total: 2, batches_dropped_total: 1,
      dropped_lines_total: 9 },
    last_post_error: 'Post "https://u:***@ingest.example/v1": <b>503</b> Service Unavailable',
    last_post_error_unix: 1766217643,
    version: 'quellan 1.2.3 (abcdef)',
    last_reload_unix: 1766217300,
    queues: { lines: { length: 1250, capacity: 5000 }, batches: { length: 3, capacity: 200 } },
  })), (st) => st.linesTotal === '6', 'a document with failures');
  t = await troubleState(page);
  assert.deepEqual([t.bFail, t.bFailRed, t.bDrop, t.bDropRed, t.droppedLines, t.droppedLinesRed],
    ['2', true, '1', true, '9', true]);
  assert.equal(t.lastErrorShown, true);
  assert.equal(t.lastError, '08:00:43 Post "https://u:***@ingest.example/v1": <b>503</b> Service Unavailable');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#lastError b').length), 0);
  assert.deepEqual([t.lineQueue, t.batchQueue], ['1250 / 5000 (25 %)', '3 / 200 (2 %)']);
  assert.deepEqual([t.version, t.lastReload], ['quellan 1.2.3 (abcdef)', '07:55:00']);
});

test('at 390 px the batches come first and the collector ID card last', async ({ page, state }) => {
  await showExtra(page, state, fullDoc({ counters: { lines_total: 77 } }), (st) => st.linesTotal === '77', 'a document');
  await page.setViewportSize({ width: 390, height: 844 });
  try {
    const boxes = await page.evaluate(() => ['cardBatches', 'cardId'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return { top: r.top + window.scrollY, bottom: r.bottom + window.scrollY };
    }));
    const [batches, idCard] = boxes;
    assert.ok(batches.bottom <= 844, `the batches card ends at ${batches.bottom} px, below the first screen`);
    assert.ok(idCard.top >= batches.bottom, `the collector ID card (${idCard.top} px) comes before the batches`);
  } finally {
    await page.setViewportSize({ width: 1280, height: 900 });
  }
});

test('refreshes come about every 1500 ms', async ({ state }) => {
  const t0 = Date.now();
  await moreRefreshes(state, 1);
  const t1 = Date.now();
  await moreRefreshes(state, 3);
  const per = (Date.now() - t1) / 3;
  assert.ok(per > 1000 && per < 2500, `interval ${per} ms (first wait ${t1 - t0} ms)`);
});


test('header, title, scales, time axis and span', async ({ page, state }) => {
  const s = await showExtra(page, state, fullDoc(), (st) => st.hostName === 'web-01.example', 'the header');
  assert.equal(s.title, 'Quellan — web-01.example');
  assert.deepEqual([s.hdrCollector, s.uptime, s.endpoint, s.lastSent],
    ['0123456789ab', '1 h 02 min', 'https://ingest.example:8443/v1?token=***', '08:00:41']);
  // Totals up to 21 on the left scale, ERROR up to 3 on the right, each labelled.
  assert.deepEqual([s.yTotalMax, s.yTotalMid, s.yErrMax, s.yErrMid], ['21', '10.5', '3', '1.5']);
  assert.deepEqual(s.axisTitles, ['total', 'ERROR']);
  assert.deepEqual([s.xFirst, s.xMid, s.xLast], ['08:00:00', '08:00:15', '08:00:35']);
  assert.equal(s.seriesSpan, '40 s shown: 8 points, 08:00:00 – 08:00:35');

  let t = await showExtra(page, state, fullDoc({ series: fullDoc().series.slice(0, 1), last_sent_unix: 0, uptime_seconds: 59 }),
    (st) => st.xLast === '', 'one point');
  assert.deepEqual([t.seriesSpan, t.xFirst, t.lastSent, t.uptime], ['1 point, at 08:00:00', '08:00:00', 'never', '59 s']);
  // A document without the added members shows dashes, never stale texts.
  t = await showExtra(page, state, { counters: { lines_total: 5 } }, (st) => st.linesTotal === '5', 'bare document');
  assert.deepEqual([t.hostName, t.uptime, t.lastSent, t.seriesSpan], ['—', '—', '—', '']);
  assert.equal(t.title, 'Quellan — web-01.example', 'the title keeps the last host');
});

test('tooltip gives the time, total, ERROR and p99 of the point under the pointer', async ({ page, state }) => {
  await showExtra(page, state, fullDoc(), (st) => st.hostName === 'web-01.example', 'the document');
  for (const [i, want] of [[0, ['08:00:00', '11', '0', '400 ms']], [3, ['08:00:15', '17', '3', '700 ms']],
    [7, ['08:00:35', '21', '3', '5003 ms']]]) {
    await hoverPoint(page, i, 8);
    const s = await waitFor(async () => {
      const st = await extraState(page);
      return st.tooltipShown && st.ttTime === want[0] ? st : false;
    }, `tooltip at point ${i}`);
    assert.deepEqual([s.ttTime, s.ttTotal, s.ttErr, s.ttP99], want, `point ${i}`);
  }
  await page.mouse.move(2, 2);
  await waitFor(async () => !(await extraState(page)).tooltipShown, 'the tooltip to go');
});

test('latency and HTTP cards', async ({ page, state }) => {
  let s = await showExtra(page, state, fullDoc(), (st) => st.latRunP99 !== '—', 'the cards');
  assert.deepEqual([s.latLastP50, s.latLastP90, s.latLastP99, s.latLastMax], ['23 ms', '180 ms', '5003 ms', '5003 ms']);
  assert.deepEqual([s.latRunP50, s.latRunP90, s.latRunP99, s.latRunMax], ['25 ms', '200 ms', '4900 ms', '5003 ms']);
  assert.equal(s.latCount, '80 lines with a latency since start');
  assert.equal(s.latChartMax, '5003 ms');
  assert.match(s.pathP99, /^M6\.00 \d+\.\d\d( L\d+\.\d\d \d+\.\d\d){7}$/);
  assert.ok(s.pathP99.endsWith(' L994.00 6.00'), 'the largest p99 reaches the top');
  assert.deepEqual([s.http1xx, s.http2xx, s.http3xx, s.http4xx, s.http5xx], ['2', '250', '11', '7', '5']);
  assert.deepEqual([s.httpShare5xx, s.httpShareOf], ['12.5 %', '1 of 8 lines with a status']);

  // An interval without latencies or statuses: dashes, and the run's figures stay.
  const doc = fullDoc();
  doc.series[7].latency = lat(0, 0, 0, 0, 0);
  doc.series[7].http = {};
  doc.latency = lat(1, 12000, 12000, 12000, 12000);
  s = await showExtra(page, state, doc, (st) => st.latLastP50 === '—', 'an interval without latencies');
  assert.deepEqual([s.latLastP99, s.latRunP50, s.latRunMax], ['—', '12.0 s', '12.0 s']);
  assert.equal(s.latCount, '1 line with a latency since start');
  assert.deepEqual([s.httpShare5xx, s.httpShareOf], ['—', 'no line with a status in the last interval']);

  s = await showExtra(page, state, { counters: {} }, (st) => st.latRunP50 === '—', 'no latency member');
  assert.deepEqual([s.latCount, s.http2xx, s.pathP99], ['no line with a latency yet', '0', '']);
});

test('empty states: no logs configured, waiting for the first interval', async ({ page, state }) => {
  let s = await showExtra(page, state, fullDoc({ log_files: 0, levels: {}, series: [] }),
    (st) => st.chartEmpty === 'no logs configured', 'no logs');
  assert.equal(s.levelsEmpty, 'no logs configured');
  s = await showExtra(page, state, fullDoc({ log_files: 1, levels: {}, series: [] }),
    (st) => st.chartEmpty === 'waiting for the first interval', 'no interval yet');
  assert.equal(s.levelsEmpty, 'no lines yet');
  assert.equal((await pageState(page)).levelsText, '', 'the levels container itself stays empty');
  s = await showExtra(page, state, fullDoc(), (st) => st.chartEmpty === '', 'points');
  assert.equal(s.levelsEmpty, '');
  assert.ok(await page.locator('#chartEmpty').isHidden());
});

test('disconnected banner while refreshes fail, gone at the next success', async ({ page, state }) => {
  let s = await showExtra(page, state, fullDoc(), (st) => st.hostName === 'web-01.example' && !st.bannerShown, 'connected');
  state.abort = true;
  s = await waitFor(async () => {
    const st = await extraState(page);
    return st.bannerShown ? st : false;
  }, 'the banner');
  assert.equal(s.banner, 'disconnected — figures from 08:00:45');
  assert.equal(s.hostName, 'web-01.example', 'the figures stay');
  state.abort = false;
  state.body = 'not json';
  await moreRefreshes(state, 2);
  assert.ok((await extraState(page)).bannerShown, 'an unreadable answer is a failure too');
  await showExtra(page, state, fullDoc(), (st) => !st.bannerShown, 'the banner to go');
});

test('preview refresh and close', async ({ page, state }) => {
  state.preview.push({ text: '{"n": 1}', delayMs: 0 });
  await page.click('#btnPreview');
  await waitFor(async () => (await pageState(page)).preview === '{"n": 1}', 'the preview');
  assert.ok((await extraState(page)).previewBarShown);
  state.preview.push({ text: '{"n": 2}', delayMs: 0 });
  await page.click('#btnPreviewRefresh');
  await waitFor(async () => (await pageState(page)).preview === '{"n": 2}', 'the refreshed preview');
  await page.click('#btnPreviewClose');
  await waitFor(async () => (await pageState(page)).preview === '', 'the closed preview');
  assert.ok(!(await extraState(page)).previewBarShown);
  assert.ok(await page.locator('#preview').isHidden());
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
      pts.push({
        ts_unix: 1766217600 + 5 * i,
        counts: { INFO: 20 + Math.round(15 * Math.sin(i / 4)), WARN: i % 7, ERROR: i % 9 === 0 ? 6 : i % 3 },
        latency: lat(20, 21 + (i % 5), 120 + 10 * (i % 4), 300 + Math.round(200 * Math.abs(Math.sin(i / 3))), 900),
        http: { '2xx': 18, '4xx': i % 3, '5xx': i % 9 === 0 ? 3 : 0 },
      });
    }
    const picture = fullDoc({
      counters: { lines_total: 128734, dropped_lines_total: 0, batches_sent_total: 240,
        batches_failed_total: 3, batches_dropped_total: 0 },
      levels: { INFO: 101233, WARN: 20011, ERROR: 7421, DEBUG: 69 },
      http: { '2xx': 91020, '3xx': 1210, '4xx': 3310, '5xx': 412 },
      top_errors: [{ key: 'timeout', value: 5120 }, { key: 'refused', value: 1400 },
        { key: 'failed', value: 880 }, { key: 'exception', value: 21 }],
      series: pts,
      latency: lat(96000, 23, 150, 480, 5003),
      now_unix: 1766217800,
      last_sent_unix: 1766217795,
    });
    await show(page, state, picture, (st) => st.linesTotal === '128734', 'the crafted picture');
    state.preview.push({ text: JSON.stringify({ collector_id: '0123456789ab', hostname: 'web-01.example',
      endpoint: picture.endpoint, levels: picture.levels, note: 'x'.repeat(300) }, null, 2), delayMs: 0 });
    await page.click('#btnPreview');
    await waitFor(async () => (await pageState(page)).preview.includes('xxxx'), 'a long preview');
    await page.screenshot({ path: path.join(SHOTS, 'dashboard-crafted.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(SHOTS, 'dashboard-narrow.png'), fullPage: true });
    {
      const over = await horizontalOverflow(page);
      results.push({ name: '390 px wide: nothing scrolls sideways', ok: over <= 0,
        err: new Error(`the page is ${over} px wider than the viewport`) });
    }
    for (const scheme of ['dark', 'light']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.screenshot({ path: path.join(SHOTS, `dashboard-crafted-${scheme}.png`), fullPage: true });
    }
    {
      // Each theme has its own background and text colours.
      const colours = {};
      for (const scheme of ['dark', 'light']) {
        await page.emulateMedia({ colorScheme: scheme });
        colours[scheme] = await page.evaluate(() => {
          const b = getComputedStyle(document.body);
          return [b.backgroundColor, b.color, getComputedStyle(document.getElementById('pathTotal')).stroke];
        });
      }
      const ok = colours.dark[0] === 'rgb(11, 16, 32)' && colours.light[0] !== colours.dark[0] &&
        colours.light[1] !== colours.dark[1] && colours.dark[2] === 'rgb(155, 209, 255)';
      results.push({ name: 'the theme follows the system preference', ok,
        err: new Error(`colours ${JSON.stringify(colours)}`) });
    }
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
  let agent = await startAgent(dir, logPath, sink.url);
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 }, timezoneId: 'UTC' });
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
      // Access-log lines of known latencies and statuses, on top of the 12 ms line above.
      const lines = [];
      for (let i = 1; i <= 10; i++) {
        const status = i === 4 ? 404 : i === 7 ? 503 : 200;
        lines.push(`10.0.0.5 - - [20/Dec/2026:08:00:0${i % 10} +0000] "GET /api/v1/orders/${i} HTTP/1.1" ` +
          `${status} 512 "-" "curl/8.5" latency=${10 * i}ms`);
      }
      fs.appendFileSync(logPath, lines.join('\n') + '\n');
      const s = await waitFor(async () => {
        const st = await extraState(page);
        return st.latCount === '11 lines with a latency since start' && st.http5xx === '1' ? st : false;
      }, 'the latency and HTTP cards', 15000);
      // 10, 12, 20, ..., 100 ms: the 6th, 10th and 11th of eleven.
      assert.deepEqual([s.latRunP50, s.latRunP90, s.latRunP99, s.latRunMax], ['50 ms', '90 ms', '100 ms', '100 ms']);
      assert.deepEqual([s.http1xx, s.http2xx, s.http3xx, s.http4xx, s.http5xx], ['0', '11', '0', '1', '1']);
      // Once the interval that took them has closed, its point holds them too.
      const doc = await waitFor(async () => {
        const d = JSON.parse((await get(agent.url + 'api/metrics')).body);
        return d.series.some((p) => p.latency && p.latency.max_ms === 100) ? d : false;
      }, 'the interval with the lines to close', 15000);
      assert.deepEqual(doc.latency, { count: 11, sum_ms: 562, max_ms: 100, p50_ms: 50, p90_ms: 90, p99_ms: 100 });

      // Header: what the agent's document says, shown as text.
      const host = doc.hostname;
      assert.equal(s.title, `Quellan — ${host}`);
      assert.deepEqual([s.hostName, s.hdrCollector, s.endpoint], [host, id, sink.url]);
      assert.match(s.uptime, /^\d+ s$/);
      const sent = await waitFor(async () => {
        const st = await extraState(page);
        return /^\d\d:\d\d:\d\d$/.test(st.lastSent) ? st.lastSent : false;
      }, 'a last delivery time');
      assert.ok(doc.last_sent_unix > 0 && doc.last_sent_unix <= doc.now_unix, `last_sent_unix ${doc.last_sent_unix}`);
      assert.match(sent, /^\d\d:\d\d:\d\d$/);

      // Axes: the clock time of the first point, which stays first while the window fills.
      const first = new Date(doc.series[0].ts_unix * 1000).toISOString().slice(11, 19);
      assert.equal(s.xFirst, first);
      assert.deepEqual(s.axisTitles, ['total', 'ERROR']);
      assert.match(s.yTotalMax, /^\d+(\.\d)?$/);
      assert.match(s.seriesSpan, /^\d+ (s|min)( \d+ s)? shown: \d+ points, \d\d:\d\d:\d\d – \d\d:\d\d:\d\d$/);

      // The interval that took the lines: its own figures, and the tooltip over its point.
      const withLat = doc.series.map((p, i) => [p, i]).filter(([p]) => p.latency.count > 0 && p.latency.max_ms === 100);
      assert.equal(withLat.length, 1, 'one interval holds the 100 ms line');
      const [pt, idx] = withLat[0];
      const perClass = {};
      for (const p of doc.series) for (const [k, v] of Object.entries(p.http)) perClass[k] = (perClass[k] || 0) + v;
      assert.deepEqual(perClass, doc.http, 'the points\' HTTP classes add up to the totals');
      const points = doc.series.filter((p) => p.latency.count > 0);
      assert.equal(points.reduce((a, p) => a + p.latency.count, 0), 11, 'the points\' latency counts add up');
      const total = Object.values(pt.counts).reduce((a, b) => a + b, 0);
      const when = new Date(pt.ts_unix * 1000).toISOString().slice(11, 19);
      // Aimed with the page's own number of points, which grows by one an interval.
      const tip = await waitFor(async () => {
        const n = Number(((await extraState(page)).seriesSpan.match(/(\d+) points/) || [0, 1])[1]);
        await hoverPoint(page, idx, n);
        const st = await extraState(page);
        return st.tooltipShown && st.ttTime === when ? st : false;
      }, 'the tooltip over the point with the lines');
      assert.deepEqual([tip.ttTotal, tip.ttErr, tip.ttP99], [String(total), String(pt.counts.ERROR || 0), `${pt.latency.p99_ms} ms`]);
      await page.mouse.move(2, 2);
      record('live: header, Latency and HTTP cards, axes and tooltip from access-log lines', true);
    } catch (e) {
      record('live: header, Latency and HTTP cards, axes and tooltip from access-log lines', false, e);
    }

    try {
      // Traffic over a few intervals, then the pictures at both widths in the dark theme,
      // taken while lines still flow so that the last interval has figures.
      const base = JSON.parse((await get(agent.url + 'api/metrics')).body).counters.lines_total;
      let written = 0;
      const writeRound = (round) => {
        const lines = [];
        for (let i = 0; i < 12 + 4 * (round % 3); i++) {
          const status = i % 11 === 5 ? 503 : i % 7 === 3 ? 404 : 200;
          lines.push(`10.0.0.${i} - - [20/Dec/2026:08:01:00 +0000] "GET /api/v1/items HTTP/1.1" ${status} 90 "-" ` +
            `"curl/8.5" latency=${15 + ((i * 37 + round * 11) % 90) + (i === 0 ? 150 * (round % 7) : 0)}ms`);
          if (i % 5 === 0 && round % 4 === 1) lines.push(`2026-12-20T08:01:00Z ERROR checkout failed: upstream timeout`);
          if (i % 4 === 0) lines.push(`2026-12-20T08:01:00Z WARN slow query duration=${300 + 40 * i}ms`);
          if (i % 3 === 0) lines.push(`2026-12-20T08:01:00Z INFO order placed took=${8 + i}ms`);
        }
        fs.appendFileSync(logPath, lines.join('\n') + '\n');
        written += lines.length;
      };
      let round = 0;
      for (; round < 6; round++) {
        writeRound(round);
        await new Promise((r) => setTimeout(r, 700));
      }
      const pacer = setInterval(() => writeRound(round++), 300);
      try {
        if (await page.locator('#btnPreviewClose').isVisible()) await page.click('#btnPreviewClose');
        await page.emulateMedia({ colorScheme: 'dark' });
        await page.setViewportSize({ width: 1280, height: 800 });
        await waitFor(async () => {
          const st = await extraState(page);
          return st.latLastP99 !== '—' && st.httpShare5xx !== '—';
        }, 'figures of the last interval', 15000);
        await page.screenshot({ path: path.join(SHOTS, 'dashboard-live-1280.png'), fullPage: true });
        await page.setViewportSize({ width: 390, height: 844 });
        await waitFor(async () => (await extraState(page)).latLastP99 !== '—', 'figures of the last interval', 15000);
        await page.screenshot({ path: path.join(SHOTS, 'dashboard-live-390.png'), fullPage: true });
      } finally {
        clearInterval(pacer);
      }
      await waitFor(async () => (await extraState(page)).linesTotal === String(base + written), 'every line on the page', 15000);
      const over = await horizontalOverflow(page);
      assert.ok(over <= 0, `the page is ${over} px wider than 390 px`);
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.emulateMedia({ colorScheme: null });
      record('live: 390 px wide, nothing scrolls sideways', true);
    } catch (e) {
      record('live: 390 px wide, nothing scrolls sideways', false, e);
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

    try {
      const s = await waitFor(async () => {
        const st = await extraState(page);
        return st.bannerShown ? st : false;
      }, 'the disconnected banner');
      assert.match(s.banner, /^disconnected — figures from \d\d:\d\d:\d\d$/);
      // The agent back on the same address: the banner goes at the next refresh.
      agent = await startAgent(dir, logPath, sink.url, { port: agent.port });
      await waitFor(async () => !(await extraState(page)).bannerShown, 'the banner to go', 15000);
      record('live: the disconnected banner comes when the agent stops and goes when it is back', true);
    } catch (e) {
      record('live: the disconnected banner comes when the agent stops and goes when it is back', false, e);
    }

    for (const [name, opts, want] of [
      ['no logs configured', { logs: [], batch_interval_sec: 1 }, ['no logs configured', 'no logs configured']],
      ['waiting for the first interval', { batch_interval_sec: 600 }, ['waiting for the first interval', 'no lines yet']],
    ]) {
      const emptyLog = path.join(dir, `empty-${opts.batch_interval_sec}.log`);
      fs.writeFileSync(emptyLog, '');
      let other = null;
      try {
        other = await startAgent(dir, emptyLog, sink.url, opts);
        const p = await ctx.newPage();
        await p.goto(other.url);
        const s = await waitFor(async () => {
          const st = await extraState(p);
          return st.chartEmpty === want[0] ? st : false;
        }, name);
        assert.equal(s.levelsEmpty, want[1]);
        assert.ok(await p.locator('#chartEmpty').isVisible());
        await p.close();
        record(`live: empty state "${name}"`, true);
      } catch (e) {
        record(`live: empty state "${name}"`, false, e);
      } finally {
        if (other) await stopAgent(other);
      }
    }

    // An endpoint where nothing listens, with a password in its URL: the page
    // shows the failures in red, the masked reason, the queues and the version.
    {
      const troubled = path.join(dir, 'troubled.log');
      fs.writeFileSync(troubled, 'INFO one\nINFO two\n');
      const dead = `http://u:s3cret-pw@127.0.0.1:${await freePort()}/ingest`;
      let other = null;
      try {
        other = await startAgent(dir, troubled, dead, { batch_interval_sec: 1, config: { retry_max: 0 } });
        const p = await ctx.newPage();
        await p.goto(other.url);
        const t = await waitFor(async () => {
          const st = await troubleState(p);
          return Number(st.bFail) > 0 && st.lastErrorShown && st.lastSentRed && st.files.length === 1 ? st : false;
        }, 'a failed batch on the page', 20000);
        assert.equal(t.bFailRed, true);
        assert.equal(t.lastSent, 'never');
        assert.match(t.lastError, /^\d\d:\d\d:\d\d Post "http:\/\/u:\*\*\*@127\.0\.0\.1:\d+\/ingest": /);
        assert.ok(!t.lastError.includes('s3cret'), t.lastError);
        assert.match(t.lineQueue, /^\d+ \/ 5000 \(\d+ %\)$/);
        assert.match(t.batchQueue, /^\d+ \/ 200 \(\d+ %\)$/);
        assert.match(t.version, /^quellan \S+ \(\S+\)$/);
        assert.equal(t.lastReload, 'not since start');
        assert.deepEqual(t.files[0].slice(4), ['0 B', '0']);
        other.child.kill('SIGHUP');
        await waitFor(async () => /^\d\d:\d\d:\d\d$/.test((await troubleState(p)).lastReload),
          'the reload time', 15000);
        assert.ok(other.stderr.includes('reloaded configuration from'), other.stderr);
        await p.close();
        record('live: delivery trouble in red, the masked reason, the queues, the version and the reload', true);
      } catch (e) {
        record('live: delivery trouble in red, the masked reason, the queues, the version and the reload', false, e);
        if (other) process.stderr.write(`troubled agent stderr:\n${other.stderr}\n`);
      } finally {
        if (other) await stopAgent(other);
      }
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

// The development center's dashboard: polls /dash/api/ once a second and draws
// targets, plots, service checks, events, probe health and traces. Every text
// the probe sent is put in as text (textContent), never as markup.
(function () {
  'use strict';

  const POLL_MS = 1000;         // new data shows within two polls at most
  const STALE_MS = 5000;        // no answer for this long: the page says so
  const MAX_TIMELINE = 200;     // events kept on the page
  const PER_PAGE = 50;

  const st = {
    version: -1, page: 0, q: '', picked: [], eventSeq: 0, kind: '',
    plots: new Map(), health: new Map(), traceId: null, tracePicked: false, traceT: null,
    lastOk: 0, now: 0, fetchedAt: 0, overview: null,
  };
  // Read by the browser test and the benchmark.
  const stats = window.veltoDash = { firstRenderMs: null, lastUpdateMs: null, updates: 0, errors: 0 };

  // The legend plugin writes markup and style attributes; the page keeps its
  // own read-out instead.
  if (window.Dygraph) {
    Dygraph.PLUGINS = Dygraph.PLUGINS.filter(function (p) { return p !== Dygraph.Plugins.Legend; });
  }

  // ------------------------------------------------------------ helpers

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function td(text, cls) { return el('td', cls, text === undefined || text === null ? '–' : text); }
  function pad(n) { return n < 10 ? '0' + n : '' + n; }
  function fmtTime(t) {
    if (typeof t !== 'number') return '–';
    const d = new Date(t * 1000);
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }
  function fmtNum(v, digits) {
    return typeof v === 'number' && isFinite(v) ? v.toFixed(digits) : '–';
  }
  function fmtAge(s) {
    if (typeof s !== 'number') return '–';
    if (s < 90) return s.toFixed(0) + ' s';
    if (s < 5400) return (s / 60).toFixed(0) + ' min';
    return (s / 3600).toFixed(1) + ' h';
  }
  function shortJSON(v, limit) {
    let s;
    try { s = JSON.stringify(v); } catch (e) { s = String(v); }
    if (s === undefined) s = '';
    return s.length > limit ? s.slice(0, limit) + '…' : s;
  }
  function badge(state) {
    return el('span', 'badge ' + (state || 'none'), state || 'no data');
  }
  function replaceRows(tbody, rows) {
    const frag = document.createDocumentFragment();
    rows.forEach(function (r) { frag.appendChild(r); });
    tbody.replaceChildren(frag);
  }
  async function getJSON(url) {
    const r = await fetch(url, { cache: 'no-store' });
    if (!r.ok) throw new Error(url + ': ' + r.status);
    return r.json();
  }
  function label(name, family) { return name + ' v' + family; }

  // ------------------------------------------------------------ header and health

  function renderCounts(c) {
    const box = document.getElementById('counts');
    const parts = [
      el('span', 'c', c.targets + ' targets'),
      el('span', 'c' + (c.degraded ? ' bad' : ''), c.degraded + ' degraded'),
      el('span', 'c', c.checks + ' checks'),
      el('span', 'c' + (c.checks_down ? ' bad' : ''), c.checks_down + ' down'),
      el('span', 'c', c.events + ' events'),
    ];
    box.replaceChildren.apply(box, parts);
  }

  function tile(k, v, cls) {
    const t = el('div', 'tile' + (cls ? ' ' + cls : ''));
    t.appendChild(el('div', 'k', k));
    const vv = el('div', 'v', v);
    t.appendChild(vv);
    return t;
  }

  function renderHealth(list) {
    const box = document.getElementById('health');
    if (!list.length) return;
    if (box.querySelector('.empty')) box.replaceChildren();
    const seen = new Set();
    list.forEach(function (h) {
      seen.add(h.id);
      let item = st.health.get(h.id);
      if (!item) {
        item = { row: el('div', 'probe'), tiles: el('div', 'probe'), chart: el('div', 'hplot'), g: null, h: h };
        item.row.appendChild(el('div', 'name', h.probe));
        item.row.appendChild(item.tiles);
        const fig = el('div', 'hfig');
        fig.append(item.chart, el('div', 'hcap', 'queue rows (orange) · load (grey)'));
        item.row.appendChild(fig);
        box.appendChild(item.row);
        st.health.set(h.id, item);
      }
      item.h = h;
      const last = h.last || {};
      const age = ageOf(h);
      const slow = h.interval_s ? age > 2.5 * h.interval_s : false;
      item.ageTile = tile('last heartbeat', fmtAge(age), slow ? 'warn' : '');
      item.tiles.replaceChildren(
        item.ageTile,
        tile('queue rows', last.queue_rows, last.queue_rows ? 'warn' : ''),
        tile('queue MB', fmtNum(last.queue_mb, 1)),
        tile('dropped rows', last.dropped, last.dropped ? 'bad' : ''),
        tile('load 1 min', fmtNum(last.load1, 2)),
        tile('memory free', typeof last.mem_free_mb === 'number' ? last.mem_free_mb + ' MB' : '–'),
        tile('disk free', typeof last.disk_free_mb === 'number' ? last.disk_free_mb + ' MB' : '–'),
        tile('self-test', last.degraded ? 'degraded' : 'ok', last.degraded ? 'bad' : ''),
        tile('version', last.version));
    });
    st.health.forEach(function (item, id) {
      if (!seen.has(id)) { item.row.remove(); st.health.delete(id); }
    });
  }

  function ageOf(h) {
    if (typeof h.age_s !== 'number') return null;
    return h.age_s + (Date.now() - st.fetchedAt) / 1000;
  }

  function tickAges() {
    st.health.forEach(function (item) {
      if (item.ageTile) item.ageTile.querySelector('.v').textContent = fmtAge(ageOf(item.h));
    });
    const live = document.getElementById('live');
    const stale = Date.now() - st.lastOk > STALE_MS;
    live.className = 'live ' + (st.lastOk ? (stale ? 'stale' : 'on') : '');
    document.getElementById('live-text').textContent = !st.lastOk ? 'connecting…'
      : (stale ? 'no answer since ' : 'live · ') + fmtTime(st.lastOk / 1000);
  }

  async function updateHealthPlots() {
    const ids = Array.from(st.health.keys());
    if (!ids.length) return;
    const data = await getJSON('/dash/api/series?ids=' + encodeURIComponent(ids.join(',')));
    ids.forEach(function (id) {
      const s = data.series[id];
      const item = st.health.get(id);
      if (!s || !item || !window.Dygraph) return;
      const rows = s.points.map(function (p) { return [new Date(p[0] * 1000), p[1], p[3]]; });
      if (rows.length < 2) return;
      if (!item.g) {
        item.g = new Dygraph(item.chart, rows, {
          labels: ['time', 'queue rows', 'load'], series: { load: { axis: 'y2' } },
          colors: ['#f08c00', '#6b7785'], strokeWidth: 1.2, drawGrid: false, axisLabelFontSize: 9,
          axes: { x: { drawAxis: false }, y: { axisLabelWidth: 26, includeZero: true },
                  y2: { axisLabelWidth: 26, includeZero: true, independentTicks: true } },
          interactionModel: {},
        });
      } else {
        item.g.updateOptions({ file: rows });
      }
    });
  }

  // ------------------------------------------------------------ targets

  function renderTargets(t) {
    const rows = t.rows.map(function (r) {
      const tr = el('tr');
      tr.dataset.id = r.id;
      if (st.picked.indexOf(r.id) >= 0) tr.className = 'picked';
      const s = td(null);
      s.replaceChildren(badge(r.state));
      tr.appendChild(s);
      tr.appendChild(td(r.name));
      tr.appendChild(td(r.ip || r.address));
      tr.appendChild(td('v' + r.family));
      const last = r.last || {};
      tr.appendChild(td(fmtNum(last.loss, 1), 'num'));
      tr.appendChild(td(fmtNum(last.avg, 3), 'num'));
      tr.appendChild(td(fmtNum(last.min, 3) + ' – ' + fmtNum(last.max, 3), 'num'));
      const since = td(r.since ? fmtTime(r.since) : '');
      if (r.verdict) since.appendChild(el('span', 'verdict', r.verdict));
      tr.appendChild(since);
      tr.appendChild(td(plotIds().indexOf(r.id) >= 0 ? '●' : ''));
      return tr;
    });
    replaceRows(document.querySelector('#targets tbody'), rows);
    document.getElementById('page-text').textContent =
      (t.total ? (t.page * t.per + 1) + '–' + Math.min(t.total, (t.page + 1) * t.per) + ' of ' + t.total : '0') +
      (t.pages > 1 ? ' · page ' + (t.page + 1) + '/' + t.pages : '');
    document.getElementById('prev').disabled = t.page <= 0;
    document.getElementById('next').disabled = t.page >= t.pages - 1;
    st.page = t.page;
  }

  function plotIds() {
    if (st.picked.length) return st.picked.slice(0, st.overview ? st.overview.limits.plots : 12);
    return st.overview ? st.overview.auto_plots : [];
  }

  // ------------------------------------------------------------ plots

  function makePlot(id) {
    const card = el('div', 'plot');
    card.dataset.id = id;
    const head = el('div', 'ph');
    const title = el('span', 't', id);
    const addr = el('span', 'a', '');
    const state = el('span', 's');
    head.append(title, addr, state);
    const chart = el('div', 'chart');
    const foot = el('div', 'pf');
    const now = el('span', 'now', 'waiting for rows');
    const read = el('span', 'read', '');
    foot.append(now, read);
    card.append(head, chart, foot);
    return { id: id, card: card, title: title, addr: addr, state: state, chart: chart, now: now, read: read,
             g: null, periods: [] };
  }

  function shade(plot) {
    return function (ctx, area, g) {
      const range = g.xAxisRange();
      const end = st.now ? st.now * 1000 : Date.now();
      ctx.fillStyle = 'rgba(224, 49, 49, 0.12)';
      plot.periods.forEach(function (p) {
        const a = Math.max(p[0] * 1000, range[0]);
        const b = Math.min((p[1] === null ? end / 1000 : p[1]) * 1000, range[1]);
        if (b <= a) return;
        const l = g.toDomXCoord(a), r = g.toDomXCoord(b);
        ctx.fillRect(l, area.y, Math.max(1, r - l), area.h);
      });
    };
  }

  function drawPlot(plot, s) {
    plot.periods = s.periods || [];
    plot.title.textContent = label(s.name, s.family);
    plot.addr.textContent = s.ip || '';
    plot.state.replaceChildren(badge(s.state));
    if (s.verdict) plot.state.appendChild(el('span', 'verdict', s.verdict));
    plot.card.className = 'plot' + (s.state === 'degraded' ? ' degraded' : '');
    const rows = s.points.map(function (p) {
      const rtt = typeof p[2] === 'number' ? [p[1], p[2], p[3]] : null;
      const loss = typeof p[4] === 'number' ? [p[4], p[4], p[4]] : null;
      return [new Date(p[0] * 1000), rtt, loss];
    });
    let peak = null, lastLoss = null, lastAvg = null;
    s.points.forEach(function (p) {
      if (typeof p[4] === 'number') { peak = peak === null ? p[4] : Math.max(peak, p[4]); lastLoss = p[4]; }
      if (typeof p[2] === 'number') lastAvg = p[2];
    });
    plot.card.dataset.maxLoss = peak === null ? '' : String(peak);
    plot.card.dataset.points = String(s.points.length);
    plot.now.textContent = s.points.length
      ? 'loss now ' + fmtNum(lastLoss, 0) + ' % · peak ' + fmtNum(peak, 0) + ' % · avg ' + fmtNum(lastAvg, 3) + ' ms'
      : 'waiting for rows';
    if (!window.Dygraph || rows.length < 2) return;
    if (!plot.g) {
      plot.g = new Dygraph(plot.chart, rows, {
        labels: ['time', 'rtt ms', 'loss %'], customBars: true, fillAlpha: 0.25,
        colors: ['#2b6cb0', '#d9480f'], strokeWidth: 1.4, axisLabelFontSize: 10,
        series: { 'loss %': { axis: 'y2', strokeWidth: 1.1 } },
        axes: { x: { axisLabelFormatter: function (d) { return fmtTime(d.getTime() / 1000); }, pixelsPerLabel: 70 },
                y: { axisLabelWidth: 42, includeZero: true },
                y2: { valueRange: [0, 105], axisLabelWidth: 30, independentTicks: true, drawGrid: false } },
        gridLineColor: '#eef1f4', axisLineColor: '#ccd3db',
        underlayCallback: shade(plot),
        highlightCallback: function (e, x, pts) {
          const parts = [fmtTime(x / 1000)];
          pts.forEach(function (p) { parts.push(p.name + ' ' + fmtNum(p.yval, p.name === 'loss %' ? 0 : 3)); });
          plot.read.textContent = parts.join(' · ');
        },
        unhighlightCallback: function () { plot.read.textContent = ''; },
      });
    } else {
      plot.g.updateOptions({ file: rows });
    }
  }

  async function updatePlots() {
    const want = plotIds();
    const box = document.getElementById('plots');
    st.plots.forEach(function (p, id) {
      if (want.indexOf(id) < 0) { if (p.g) p.g.destroy(); p.card.remove(); st.plots.delete(id); }
    });
    want.forEach(function (id) { if (!st.plots.has(id)) st.plots.set(id, makePlot(id)); });
    // Keep the order of the summary.
    const frag = document.createDocumentFragment();
    want.forEach(function (id) { frag.appendChild(st.plots.get(id).card); });
    box.appendChild(frag);
    if (!want.length) return;
    const data = await getJSON('/dash/api/series?ids=' + encodeURIComponent(want.join(',')));
    want.forEach(function (id) {
      const p = st.plots.get(id);
      if (p && data.series[id]) drawPlot(p, data.series[id]);
    });
  }

  // ------------------------------------------------------------ checks

  function strip(marks) {
    const c = el('canvas', 'strip');
    c.width = 240; c.height = 14;
    const ctx = c.getContext('2d');
    const w = 240 / Math.max(marks.length, 40);
    const x0 = 240 - w * marks.length;
    ctx.fillStyle = '#eef1f4';   // no run yet
    ctx.fillRect(0, 0, x0, 14);
    marks.forEach(function (ok, i) {
      ctx.fillStyle = ok ? '#2f9e44' : '#e03131';
      ctx.fillRect(x0 + i * w, 0, Math.max(1, w - (w > 3 ? 1 : 0)), 14);
    });
    return c;
  }

  function renderChecks(list) {
    const rows = list.map(function (c) {
      const tr = el('tr');
      tr.dataset.id = c.id;
      const s = td(null);
      s.replaceChildren(badge(c.state === 'degraded' ? 'degraded' : c.state));
      if (c.verdict) s.appendChild(el('span', 'verdict', c.verdict));
      tr.appendChild(s);
      tr.appendChild(td(c.name));
      tr.appendChild(td(c.type));
      tr.appendChild(td(c.address));
      const sc = td(null);
      sc.replaceChildren(strip(c.strip || []));
      tr.appendChild(sc);
      tr.appendChild(td(fmtNum(c.up_pct, 1), 'num'));
      tr.appendChild(td(c.last ? fmtNum(c.last.ms, 1) : null, 'num'));
      const f = td(c.last_failure ? c.last_failure.reason : '');
      f.className = 'reason';
      if (c.last_failure) f.appendChild(el('span', 'verdict', 'at ' + fmtTime(c.last_failure.t)));
      tr.appendChild(f);
      return tr;
    });
    if (!rows.length) {
      const tr = el('tr');
      const cell = td('No service check rows yet.');
      cell.colSpan = 8;
      cell.className = 'empty';
      tr.appendChild(cell);
      rows.push(tr);
    }
    replaceRows(document.querySelector('#checks tbody'), rows);
  }

  // ------------------------------------------------------------ events

  function eventText(e) {
    const p = e.payload;
    if (p === null || typeof p !== 'object') return shortJSON(p, 160);
    const parts = [];
    switch (e.kind) {
      case 'degraded': case 'recovered':
        if (typeof p.loss === 'number') parts.push('loss ' + p.loss + ' %');
        if (typeof p.rtt === 'number') parts.push('rtt ' + fmtNum(p.rtt, 3) + ' ms');
        if (typeof p.baseline === 'number') parts.push('baseline ' + fmtNum(p.baseline, 3) + ' ms');
        if (p.detail) parts.push(String(p.detail));
        break;
      case 'route_change': case 'ecmp_shift': {
        const path = function (r) { return r && Array.isArray(r.asn_path) ? 'AS ' + r.asn_path.join(' ') : '?'; };
        if (p.old || p.new) parts.push(path(p.old) + ' → ' + path(p.new));
        break;
      }
      case 'diagnosis':
        if (p.verdict !== undefined) parts.push('verdict: ' + (typeof p.verdict === 'string' ? p.verdict : shortJSON(p.verdict, 120)));
        break;
      case 'network_changed':
        if (Array.isArray(p.what)) parts.push('changed: ' + p.what.join(', '));
        ['ipv4', 'ipv6'].forEach(function (k) { if (p[k]) parts.push(k + ' ' + p[k]); });
        if (typeof p.has_ipv6 === 'boolean') parts.push(p.has_ipv6 ? 'IPv6 usable' : 'no IPv6');
        break;
      case 'self_degraded': case 'self_ok':
        if (p.reason) parts.push(String(p.reason));
        break;
      case 'trace':
        parts.push((p.phase ? p.phase + ' trace' : 'trace') + (Array.isArray(p.mtr) ? ', ' + p.mtr.length + (p.mtr.length === 1 ? ' hop' : ' hops') : '') +
          (p.ip ? ' to ' + p.ip : ''));
        break;
    }
    return parts.length ? parts.join(' · ') : shortJSON(p, 160);
  }

  function eventItem(e) {
    const li = el('li', e.kind.replace(/[^a-z_]/g, ''));
    li.dataset.seq = e.seq;
    li.dataset.kind = e.kind;
    const d = el('details');
    const s = el('summary');
    const name = e.name || ('check ' + e.check_id);
    // Service checks are one per check; ping targets one per family.
    const who = e.check_id === null ? (e.src || e.probe)
      : (e.target && e.target.charAt(0) === 'c' ? name : label(name, e.family || 4));
    s.append(el('span', 'when', fmtTime(e.t)), el('span', 'kind', e.kind), el('span', 'who', who),
      el('span', 'what', eventText(e)));
    d.appendChild(s);
    d.addEventListener('toggle', function () {
      if (d.open && !d.querySelector('pre')) {
        let text;
        try { text = JSON.stringify(e.payload, null, 2); } catch (err) { text = String(e.payload); }
        d.appendChild(el('pre', null, text));
      }
    });
    li.appendChild(d);
    return li;
  }

  async function updateEvents() {
    const url = '/dash/api/events?since=' + st.eventSeq + (st.kind ? '&kind=' + encodeURIComponent(st.kind) : '');
    const data = await getJSON(url);
    const list = document.getElementById('events');
    if (data.events.length) {
      const frag = document.createDocumentFragment();
      for (let i = data.events.length - 1; i >= 0; i--) frag.appendChild(eventItem(data.events[i]));
      list.insertBefore(frag, list.firstChild);
      while (list.children.length > MAX_TIMELINE) list.lastChild.remove();
    }
    st.eventSeq = data.seq;
    if (!list.children.length) list.appendChild(el('li', 'empty', 'No events yet.'));
    else { const e = list.querySelector('li.empty'); if (e) e.remove(); }
  }

  // ------------------------------------------------------------ traces

  function renderTraceList(list) {
    const sel = document.getElementById('trace-pick');
    if (!st.tracePicked && list.length) st.traceId = list[0].id;
    const opts = list.map(function (t) {
      const o = el('option', null, label(t.name, t.family) + ' · ' + fmtTime(t.t));
      o.value = t.id;
      return o;
    });
    if (!opts.length) { const o = el('option', null, 'no trace yet'); o.value = ''; opts.push(o); }
    sel.replaceChildren.apply(sel, opts);
    if (st.traceId) sel.value = st.traceId;
    const cur = list.find(function (t) { return t.id === st.traceId; });
    return cur ? cur.t : null;
  }

  async function updateTrace(t) {
    if (!st.traceId || t === st.traceT) return;
    let tr;
    try { tr = await getJSON('/dash/api/trace?id=' + encodeURIComponent(st.traceId)); } catch (e) { return; }
    st.traceT = t;
    document.getElementById('trace-meta').textContent = tr.source + ' at ' + fmtTime(tr.t);
    replaceRows(document.querySelector('#hops tbody'), tr.hops.map(function (h) {
      const row = el('tr');
      row.append(td(h.n, 'num'), td(h.host), td(h.asn === null ? '' : 'AS' + h.asn, 'num'), td(fmtNum(h.loss, 1), 'num'),
        td(fmtNum(h.avg, 2), 'num'), td(fmtNum(h.best, 2), 'num'), td(fmtNum(h.worst, 2), 'num'));
      return row;
    }));
    const path = function (p) { return Array.isArray(p) ? p.join(' ') : '–'; };
    const routes = tr.routes.map(function (r) {
      const row = el('tr');
      row.append(td(fmtTime(r.t)), td(path(r.old)), td(path(r.new)));
      return row;
    });
    if (!routes.length) {
      const row = el('tr'); const c = td('No route change seen.', 'empty'); c.colSpan = 3; row.appendChild(c); routes.push(row);
    }
    replaceRows(document.querySelector('#routes tbody'), routes);
  }

  // ------------------------------------------------------------ the loop

  async function refresh() {
    const t0 = performance.now();
    const url = '/dash/api/overview?page=' + st.page + '&per=' + PER_PAGE + '&v=' + st.version +
      (st.q ? '&q=' + encodeURIComponent(st.q) : '');
    const o = await getJSON(url);
    st.lastOk = Date.now();
    if (o.unchanged) { st.now = o.now; return; }
    st.overview = o;
    st.version = o.version;
    st.now = o.now;
    st.fetchedAt = Date.now();
    renderCounts(o.counts);
    renderTargets(o.targets);
    renderChecks(o.checks);
    renderHealth(o.health);
    if (stats.firstRenderMs === null) stats.firstRenderMs = Math.round(performance.now());
    const traceT = renderTraceList(o.traces);
    await Promise.all([updatePlots(), updateEvents(), updateHealthPlots(), updateTrace(traceT)]);
    stats.lastUpdateMs = Math.round(performance.now() - t0);
    stats.updates++;
  }

  async function loop() {
    try { await refresh(); } catch (e) { stats.errors++; }
    tickAges();
    setTimeout(loop, POLL_MS);
  }

  function force() { st.version = -1; }

  function wire() {
    document.querySelector('#targets tbody').addEventListener('click', function (ev) {
      const tr = ev.target.closest('tr');
      if (!tr || !tr.dataset.id) return;
      const id = tr.dataset.id;
      const i = st.picked.indexOf(id);
      if (i >= 0) st.picked.splice(i, 1); else st.picked.unshift(id);
      const trace = st.overview && st.overview.traces.find(function (t) { return t.target === id; });
      if (trace) { st.traceId = trace.id; st.tracePicked = true; st.traceT = null; }
      force();
    });
    document.getElementById('auto').addEventListener('click', function () { st.picked = []; force(); });
    document.getElementById('prev').addEventListener('click', function () { st.page = Math.max(0, st.page - 1); force(); });
    document.getElementById('next').addEventListener('click', function () { st.page++; force(); });
    let timer = null;
    document.getElementById('filter').addEventListener('input', function (ev) {
      clearTimeout(timer);
      timer = setTimeout(function () { st.q = ev.target.value.trim(); st.page = 0; force(); }, 250);
    });
    document.getElementById('kind').addEventListener('change', function (ev) {
      st.kind = ev.target.value; st.eventSeq = 0;
      document.getElementById('events').replaceChildren();
      force();
    });
    document.getElementById('trace-pick').addEventListener('change', function (ev) {
      st.traceId = ev.target.value; st.tracePicked = true; st.traceT = null; force();
    });
    setInterval(tickAges, 1000);
  }

  wire();
  loop();
}());

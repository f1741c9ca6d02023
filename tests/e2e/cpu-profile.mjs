// Per-process and per-thread CPU of the supervisor's process tree, read from
// /proc without touching the processes: every second the cumulative times of
// each process and each of its threads are read, and the growth between the
// first and the last reading gives the averages. Only /proc is read, so the
// sampling itself loads none of the measured processes.
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';

const TICKS = 100;

function statOf(path) {
  try {
    const text = readFileSync(path, 'utf8');
    const close = text.lastIndexOf(')');
    const fields = text.slice(close + 2).split(' ');
    // From the third field on: state(3) ppid(4) ... utime(14) stime(15) cutime(16) cstime(17).
    return {
      comm: text.slice(text.indexOf('(') + 1, close),
      ppid: Number(fields[1]),
      ticks: Number(fields[11]) + Number(fields[12]),
      reaped: Number(fields[13]) + Number(fields[14]),
    };
  } catch {
    return null;
  }
}

function rssMb(pid) {
  try {
    return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)?.[1] ?? 0) / 1024;
  } catch {
    return 0;
  }
}

// What a process of the tree is: the supervisor, the analyser, or a web engine
// process named by its --type (renderer, gpu-process, utility, zygote).
function roleOf(pid, comm, rootPid) {
  if (pid === rootPid) return 'supervisor';
  if (comm.startsWith('pelcroft')) return 'pelcroft';
  try {
    const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    const type = args.find((a) => a.startsWith('--type='))?.slice(7);
    const sub = args.find((a) => a.startsWith('--utility-sub-type='))?.slice(19).split('.').pop();
    if (type) return `engine ${type}${sub ? ` (${sub})` : ''}`;
  } catch {
    // gone
  }
  return comm.startsWith('QtWebEngineProc') ? 'engine' : comm;
}

function tree(rootPid) {
  const all = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const s = statOf(`/proc/${d}/stat`);
    if (s) all.push({ pid: Number(d), ...s });
  }
  const out = [];
  const root = all.find((p) => p.pid === rootPid);
  if (!root) return out;
  out.push(root);
  for (let i = 0; i < out.length; i++) for (const c of all) if (c.ppid === out[i].pid) out.push(c);
  return out;
}

function threadsOf(pid) {
  const out = new Map();
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tids) {
    const s = statOf(`/proc/${pid}/task/${tid}/stat`);
    if (s) out.set(Number(tid), { comm: s.comm, ticks: s.ticks });
  }
  return out;
}

function snapshot(rootPid) {
  const processes = new Map();
  for (const p of tree(rootPid)) {
    let role = roleOf(p.pid, p.comm, rootPid);
    // Processes forked by the zygote keep its command line: they are the renderers.
    if (role === 'engine zygote' && processes.get(p.ppid)?.role === 'engine zygote') role = 'engine renderer';
    processes.set(p.pid, {
      role, ticks: p.ticks, reaped: p.reaped, rssMb: rssMb(p.pid), threads: threadsOf(p.pid),
    });
  }
  return { at: performance.now(), processes };
}

// The process id of the web engine's renderer in the tree, or null.
export function rendererOf(rootPid) {
  for (const [pid, p] of snapshot(rootPid).processes) if (p.role === 'engine renderer') return pid;
  return null;
}

// Samples every `intervalMs` until stop(); stop() gives the summary.
export function startProfile(rootPid, { intervalMs = 1000 } = {}) {
  const snaps = [snapshot(rootPid)];
  const loadAtStart = loadavg();
  const timer = setInterval(() => snaps.push(snapshot(rootPid)), intervalMs);
  return {
    stop() {
      clearInterval(timer);
      snaps.push(snapshot(rootPid));
      return summariseProfile(snaps, { loadAtStart, loadAtEnd: loadavg() });
    },
  };
}

const pct = (ticks, seconds) => (100 * ticks) / TICKS / seconds;

// Per role: average and peak CPU (% of one core) and RSS; per role and thread
// name: average CPU. Processes that appear later count from their first reading;
// the analyser's processes are reaped by the supervisor, so their time is the
// growth of the supervisor's reaped-children time.
export function summariseProfile(snaps, load = {}) {
  const first = snaps[0];
  const last = snaps[snaps.length - 1];
  const seconds = (last.at - first.at) / 1000;
  const roles = new Map();
  const role = (name) => {
    if (!roles.has(name)) roles.set(name, { ticks: 0, peak: 0, rssAvg: 0, rssPeak: 0, processes: new Set(), threads: new Map() });
    return roles.get(name);
  };
  const rootPid = [...first.processes.entries()].find(([, p]) => p.role === 'supervisor')?.[0];

  // Totals and per-thread growth from the first to the last reading of each process.
  const firstSeen = new Map();
  for (const s of snaps) for (const [pid, p] of s.processes) if (!firstSeen.has(pid)) firstSeen.set(pid, p);
  const lastSeen = new Map();
  for (const s of snaps) for (const [pid, p] of s.processes) lastSeen.set(pid, p);
  for (const [pid, end] of lastSeen) {
    if (end.role === 'pelcroft') continue;
    const start = firstSeen.get(pid);
    const r = role(end.role);
    r.processes.add(pid);
    r.ticks += end.ticks - start.ticks;
    let threadSum = 0;
    for (const [tid, t] of end.threads) {
      const before = start.threads.get(tid)?.ticks ?? 0;
      threadSum += t.ticks - before;
      r.threads.set(t.comm, (r.threads.get(t.comm) ?? 0) + t.ticks - before);
    }
    const gone = end.ticks - start.ticks - threadSum;
    if (gone > 0) r.threads.set('(ended threads)', (r.threads.get('(ended threads)') ?? 0) + gone);
  }
  const analyser = role('pelcroft');
  if (rootPid !== undefined) analyser.ticks = last.processes.get(rootPid).reaped - first.processes.get(rootPid).reaped;

  // Peaks and memory from consecutive readings.
  for (let i = 1; i < snaps.length; i++) {
    const dt = (snaps[i].at - snaps[i - 1].at) / 1000;
    const per = new Map();
    const rss = new Map();
    for (const [pid, p] of snaps[i].processes) {
      rss.set(p.role, (rss.get(p.role) ?? 0) + p.rssMb);
      const before = snaps[i - 1].processes.get(pid);
      if (p.role === 'pelcroft' || !before) continue;
      per.set(p.role, (per.get(p.role) ?? 0) + p.ticks - before.ticks);
    }
    if (rootPid !== undefined && snaps[i].processes.has(rootPid) && snaps[i - 1].processes.has(rootPid))
      per.set('pelcroft', snaps[i].processes.get(rootPid).reaped - snaps[i - 1].processes.get(rootPid).reaped);
    for (const [name, t] of per) role(name).peak = Math.max(role(name).peak, pct(t, dt));
    for (const [name, mb] of rss) {
      const r = role(name);
      r.rssAvg += mb / (snaps.length - 1);
      r.rssPeak = Math.max(r.rssPeak, mb);
    }
  }

  const out = { seconds, load, roles: [], total: 0 };
  for (const [name, r] of roles) {
    const cpu = pct(r.ticks, seconds);
    out.total += cpu;
    out.roles.push({
      name, cpu, peak: r.peak, rssAvg: r.rssAvg, rssPeak: r.rssPeak, processes: r.processes.size,
      threads: [...r.threads].map(([comm, t]) => ({ comm, cpu: pct(t, seconds) })).sort((a, b) => b.cpu - a.cpu),
    });
  }
  out.roles.sort((a, b) => b.cpu - a.cpu);
  return out;
}

const f = (n, w = 6) => n.toFixed(1).padStart(w);

export function printProfile(title, p, { minThreadCpu = 0.3 } = {}) {
  const load = (l) => (l ? l.map((x) => x.toFixed(2)).join(' ') : '?');
  console.log(`      ${title} (${p.seconds.toFixed(0)} s; CPU in % of one core; load average ${load(p.load.loadAtStart)} at the start, ` +
              `${load(p.load.loadAtEnd)} at the end)`);
  for (const r of p.roles) {
    const count = r.processes > 1 ? ` ×${r.processes}` : '';
    console.log(`      ${(r.name + count).padEnd(34)} CPU avg ${f(r.cpu)} %  peak ${f(r.peak)} %   RSS avg ${f(r.rssAvg, 7)} MB  peak ${f(r.rssPeak, 7)} MB`);
    for (const t of r.threads) if (t.cpu >= minThreadCpu) console.log(`        ${t.comm.padEnd(30)} ${f(t.cpu)} %`);
  }
  console.log(`      ${'whole client'.padEnd(34)} CPU avg ${f(p.total)} %`);
}

// The page's own script time over `seconds`, from the engine's sampling
// profiler (through the DevTools session, which itself loads the window a
// little): self time per function, the largest first, with the engine's
// pseudo-entries ("(garbage collector)", "(program)", "(idle)") beside them.
export async function profileScripts(page, seconds, { top = 15 } = {}) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 500 });
  await cdp.send('Profiler.start');
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const { profile } = await cdp.send('Profiler.stop');
  await cdp.detach().catch(() => {});
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  for (let i = 0; i < profile.samples.length; i++) {
    const n = nodes.get(profile.samples[i]);
    const f = n.callFrame;
    const file = f.url ? f.url.split('/').pop() : '';
    const key = `${f.functionName || '(anonymous)'}${file ? ` ${file}:${f.lineNumber + 1}` : ''}`;
    self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i + 1] ?? 0));
  }
  const wall = (profile.endTime - profile.startTime) / 1e6;
  const rows = [...self].sort((a, b) => b[1] - a[1]);
  const busy = rows.filter(([k]) => k !== '(idle)').reduce((s, [, us]) => s + us, 0) / 1e6;
  console.log(`      page scripts over ${wall.toFixed(0)} s: main thread busy ${((100 * busy) / wall).toFixed(1)} % ` +
              '(self time per function, % of one core)');
  for (const [key, us] of rows.slice(0, top)) console.log(`        ${((100 * us) / 1e6 / wall).toFixed(2).padStart(6)} %  ${key}`);
}

// Memory "if alone" of a group of processes: the distinct physical pages they map (read from
// /proc/PID/pagemap, which names the page frames to root only), counted once however many of
// them map a page. Unlike PSS, the figure does not fall when other programs on the machine map
// the same libraries: it is what the group would hold on a machine of its own.
import { closeSync, openSync, readFileSync, readSync } from 'node:fs';

const PAGE = 4096;
const PRESENT = 1n << 63n;
const FRAME_MASK = (1n << 55n) - 1n;
const KPF_ANON = 1n << 12n;

// The address ranges of a process that hold resident pages, from its smaps.
function residentRanges(pid) {
  const ranges = [];
  let current = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const range = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
    if (range) {
      current = { start: BigInt('0x' + range[1]), end: BigInt('0x' + range[2]) };
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss && current && Number(rss[1]) > 0) ranges.push(current);
  }
  return ranges;
}

function addFrames(pid, frames) {
  const fd = openSync(`/proc/${pid}/pagemap`, 'r');
  try {
    // Reservations of the JavaScript engine span gigabytes: read their entries a slice at a time.
    const buf = Buffer.alloc(65536 * 8);
    for (const { start, end } of residentRanges(pid)) {
      const first = Number(start / BigInt(PAGE));
      const last = Number(end / BigInt(PAGE));
      for (let page = first; page < last; page += 65536) {
        const want = Math.min(65536, last - page) * 8;
        const got = readSync(fd, buf, 0, want, page * 8);
        for (let off = 0; off + 8 <= got; off += 8) {
          const entry = buf.readBigUInt64LE(off);
          if (entry & PRESENT) frames.add(entry & FRAME_MASK);
        }
      }
    }
  } finally {
    closeSync(fd);
  }
}

function anonymousCount(frames) {
  const fd = openSync('/proc/kpageflags', 'r');
  const buf = Buffer.alloc(8);
  let anon = 0;
  try {
    for (const frame of frames) {
      if (readSync(fd, buf, 0, 8, Number(frame) * 8) === 8 && buf.readBigUInt64LE(0) & KPF_ANON) anon++;
    }
  } finally {
    closeSync(fd);
  }
  return anon;
}

// {total, anon} in bytes for the processes `pids` (gone ones are skipped). Frames read as 0
// mean the caller is not root: the figure would be meaningless, so that throws.
export function aloneBytes(pids) {
  const frames = new Set();
  for (const pid of pids.filter(Boolean)) {
    try {
      addFrames(pid, frames);
    } catch (e) {
      if (e.code !== 'ENOENT' && e.code !== 'ESRCH') throw e;
    }
  }
  if (frames.has(0n) && frames.size === 1) throw new Error('pagemap gives no frame numbers: run as root');
  frames.delete(0n);
  return { total: frames.size * PAGE, anon: anonymousCount(frames) * PAGE };
}

// The peer of the terminal benchmarks: node-pty, driven the way a Node.js host would drive it.
// The benchmarks run it beside the engine and measure both the same way.
//
//   node node_pty_peer.js echo
//       Runs /bin/cat on a PTY. Each line on standard input is written to the PTY as it is; every
//       chunk of output is printed as one JSON line {"data": "..."}: the engine's job, done by
//       node-pty and Node's own streams.
//   node node_pty_peer.js echo-local COUNT
//       Runs /bin/cat and types "x" COUNT times, one at a time, timing each write to the echoed
//       output inside the process. Prints {"micros": [...]}.
//   node node_pty_peer.js idle COUNT
//       Runs COUNT /bin/cat terminals, prints "ready" and keeps them until standard input ends.
//   node node_pty_peer.js exits COUNT
//       COUNT times, one at a time: runs /bin/cat, types Ctrl-D and times the write to onExit.
//       Prints {"micros": [...]}.
//   node node_pty_peer.js flood PROGRAM BYTES [json]
//       Runs PROGRAM BYTES on a PTY and counts the text that arrives; with "json", every chunk is
//       also printed as a JSON line, as an engine must. At the exit prints the figures as one
//       JSON line {"result": {...}} (text length, seconds, the process's CPU in microseconds).
'use strict';

const path = require('path');
const modules = process.env.TAVIK_PEER_NODE_MODULES;
const pty = require(modules ? path.join(modules, 'node-pty') : 'node-pty');

const options = { name: 'xterm-256color', cols: 80, rows: 24, cwd: process.cwd(), env: process.env };
const [mode, ...args] = process.argv.slice(2);

function stdinLines(onLine, onEnd) {
  let pending = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      onLine(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
    }
  });
  process.stdin.on('end', onEnd);
}

if (mode === 'echo') {
  const term = pty.spawn('/bin/cat', [], options);
  term.onData((data) => process.stdout.write(JSON.stringify({ data }) + '\n'));
  stdinLines((line) => term.write(line), () => { term.kill(); process.exit(0); });
} else if (mode === 'echo-local') {
  const count = Number(args[0]);
  const term = pty.spawn('/bin/cat', [], options);
  const micros = [];
  let started = 0n;
  const next = () => {
    if (micros.length === count) {
      process.stdout.write(JSON.stringify({ micros }) + '\n');
      term.kill();
      process.exit(0);
    }
    started = process.hrtime.bigint();
    term.write('x');
  };
  term.onData((data) => {
    if (!data.includes('x')) return;
    micros.push(Number(process.hrtime.bigint() - started) / 1000);
    setImmediate(next);
  });
  setTimeout(next, 200);  // let cat start
} else if (mode === 'idle') {
  const terms = [];
  for (let i = 0; i < Number(args[0]); i++) terms.push(pty.spawn('/bin/cat', [], options));
  process.stdout.write('ready\n');
  process.stdin.resume();
  process.stdin.on('end', () => { for (const t of terms) t.kill(); process.exit(0); });
} else if (mode === 'exits') {
  const count = Number(args[0]);
  const micros = [];
  const next = () => {
    if (micros.length === count) {
      process.stdout.write(JSON.stringify({ micros }) + '\n', () => process.exit(0));
      return;
    }
    const term = pty.spawn('/bin/cat', [], options);
    let started = 0n;
    term.onExit(() => {
      micros.push(Number(process.hrtime.bigint() - started) / 1000);
      setImmediate(next);
    });
    setTimeout(() => {  // let cat start and wait for input
      started = process.hrtime.bigint();
      term.write('\x04');
    }, 100);
  };
  next();
} else if (mode === 'flood') {
  const json = args[2] === 'json';
  const began = process.hrtime.bigint();
  const cpu = process.cpuUsage();
  let text = 0;
  const term = pty.spawn(args[0], [args[1]], options);
  term.onData((data) => {
    text += data.length;
    if (json) process.stdout.write(JSON.stringify({ data }) + '\n');
  });
  term.onExit(() => {
    const seconds = Number(process.hrtime.bigint() - began) / 1e9;
    const used = process.cpuUsage(cpu);
    const result = { text, seconds, cpu_user_us: used.user, cpu_system_us: used.system };
    process.stdout.write(JSON.stringify({ result }) + '\n', () => process.exit(0));
  });
} else {
  process.stderr.write('usage: node node_pty_peer.js echo|echo-local|idle|exits|flood ...\n');
  process.exit(2);
}

#!/usr/bin/env node
// Stands in for the browser WebKitWebDriver would start: forwards the inspector port the
// driver chose (WEBKIT_INSPECTOR_SERVER) to a program that already runs (the first argument,
// "host:port"), so a new driver session attaches to that program's window.
import { createServer, connect } from 'node:net';

const [host, port] = process.argv[2].split(':');
const [listenHost, listenPort] = process.env.WEBKIT_INSPECTOR_SERVER.split(':');
const server = createServer((inbound) => {
  const outbound = connect(Number(port), host);
  inbound.pipe(outbound);
  outbound.pipe(inbound);
  const end = () => {
    inbound.destroy();
    outbound.destroy();
  };
  inbound.on('error', end);
  outbound.on('error', end);
  inbound.on('close', end);
  outbound.on('close', end);
});
server.listen(Number(listenPort), listenHost);
process.on('SIGTERM', () => process.exit(0));

// The remote-access panel's pure parts: the QR payload, the address it names and the connect
// prompt's answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { qrPayload, connectTarget, reachableAddress } from '../../frontend/features/remote-access.js';

test('QR payload: host of the address, encoded, and its port, 443 for https, else 3210', () => {
  const rows = [
    ['http://localhost:3211/', 'mirevolt://connect?host=localhost&port=3211'],
    ['http://workstation:3212/', 'mirevolt://connect?host=workstation&port=3212'],
    ['http://[::1]:3210/', 'mirevolt://connect?host=%5B%3A%3A1%5D&port=3210'],
    ['https://quick-fox.trycloudflare.com/', 'mirevolt://connect?host=quick-fox.trycloudflare.com&port=443'],
    ['http://host/', 'mirevolt://connect?host=host&port=3210'],
  ];
  for (const [url, payload] of rows) assert.equal(qrPayload(url), payload, url);
});

test('the QR names the tunnel while one runs, the first non-loopback address in LAN mode, else why not', () => {
  const urls = ['http://localhost:3211/', 'http://workstation:3211/'];
  const tunnelUrl = 'https://quick-fox.trycloudflare.com';
  const loopbackNote = 'Only this machine can connect: remote access listens on loopback only.';
  const rows = [
    [{ urls, mode: 'lan' }, { url: 'http://workstation:3211/' }],
    [{ urls: ['http://127.0.0.1:3211/', 'http://[::1]:3211/', 'http://10.0.0.5:3211/'], mode: 'lan' }, { url: 'http://10.0.0.5:3211/' }],
    [{ urls: ['http://localhost:3211/'], mode: 'lan' }, { note: 'No address that another device can reach.' }],
    [{ urls, mode: 'loopbackOnly' }, { note: loopbackNote }],
    [{ urls, mode: 'something else' }, { note: loopbackNote }],
    [{ urls, mode: 'tunnelOnly' }, { note: 'Only this machine can connect until Internet Access is enabled.' }],
    [{ urls, mode: 'loopbackOnly', tunnelUrl }, { url: tunnelUrl }],
    [{ urls, mode: 'lan', tunnelUrl }, { url: tunnelUrl }],
  ];
  for (const [input, expected] of rows) assert.deepEqual(reachableAddress(input), expected, JSON.stringify(input));
});

test('connect prompt: a trimmed web address, nothing for blank or other schemes', () => {
  const rows = [
    ['  http://192.168.1.10:3210  ', 'http://192.168.1.10:3210/'],
    ['https://example.test/x', 'https://example.test/x'],
    ['', null],
    ['   ', null],
    [null, null],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['192.168.1.10:3210', null],
  ];
  for (const [answer, target] of rows) assert.equal(connectTarget(answer), target, String(answer));
});

// The remote-access panel's pure parts: the QR payload and the connect prompt's answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { qrPayload, connectTarget } from '../../frontend/features/remote-access.js';

test('QR payload: host of the first address, encoded, and its port or 3210', () => {
  const rows = [
    ['http://localhost:3211/', 'mirevolt://connect?host=localhost&port=3211'],
    ['http://workstation:3212/', 'mirevolt://connect?host=workstation&port=3212'],
    ['http://[::1]:3210/', 'mirevolt://connect?host=%5B%3A%3A1%5D&port=3210'],
    ['https://quick-fox.trycloudflare.com/', 'mirevolt://connect?host=quick-fox.trycloudflare.com&port=3210'],
    ['http://host/', 'mirevolt://connect?host=host&port=3210'],
  ];
  for (const [url, payload] of rows) assert.equal(qrPayload(url), payload, url);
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

// Loopback stand-ins for the APNs provider API and FCM HTTP v1 (with its OAuth2 token
// endpoint), speaking HTTP/2 over TLS with Node's built-in modules. Every request is checked
// (provider token signature with the APNs public key, assertion signature with the service
// account's public key, bearer access token) and reported as one "REQ <json>" line.
//
// Usage: node push_fakes.js --cert C --key K --apns-pub P --sa-pub S [--max-seconds N]
// Prints "PORTS <apns production> <apns development> <fcm>" once listening. Ends when standard
// input closes or after --max-seconds.
'use strict';
const http2 = require('http2');
const crypto = require('crypto');
const fs = require('fs');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].slice(2)] = process.argv[i + 1];
const tls = { key: fs.readFileSync(args.key), cert: fs.readFileSync(args.cert), allowHTTP1: false };
const apnsPub = crypto.createPublicKey(fs.readFileSync(args['apns-pub']));
const saPub = crypto.createPublicKey(fs.readFileSync(args['sa-pub']));
const maxSeconds = Number(args['max-seconds'] || 240);

const b64url = (s) => Buffer.from(s, 'base64url');
const report = (o) => process.stdout.write('REQ ' + JSON.stringify(o) + '\n');

// A JWS in compact form: header, claims and whether the signature verifies under `key`.
function checkJws(token, key, dsaEncoding) {
  const parts = String(token || '').split('.');
  if (parts.length !== 3) return { valid: false };
  let header, claims;
  try {
    header = JSON.parse(b64url(parts[0]).toString());
    claims = JSON.parse(b64url(parts[1]).toString());
  } catch (e) {
    return { valid: false };
  }
  const opts = dsaEncoding ? { key, dsaEncoding } : key;
  const valid = crypto.verify('sha256', Buffer.from(parts[0] + '.' + parts[1]), opts, b64url(parts[2]));
  return { valid, header, claims, rawHeader: b64url(parts[0]).toString(), rawClaims: b64url(parts[1]).toString() };
}

function collect(stream, done) {
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => done(Buffer.concat(chunks).toString()));
}

let apnsSeq = 0;
function apnsServer(env) {
  const server = http2.createSecureServer(tls);
  server.on('stream', (stream, headers) => {
    collect(stream, (body) => {
      const path = headers[':path'];
      const token = path.replace(/^\/3\/device\//, '');
      const auth = String(headers['authorization'] || '');
      const jws = checkJws(auth.replace(/^bearer /, ''), apnsPub, 'ieee-p1363');
      let status = 200, reason = '';
      if (!jws.valid) { status = 403; reason = 'InvalidProviderToken'; }
      else if (token.endsWith('410')) { status = 410; reason = 'Unregistered'; }
      else if (token.endsWith('bad0') && env === 'production') { status = 400; reason = 'BadDeviceToken'; }
      const id = 'apns-' + (++apnsSeq);
      report({ server: 'apns', env, method: headers[':method'], path, token,
               headers: { 'apns-topic': headers['apns-topic'], 'apns-push-type': headers['apns-push-type'],
                          'apns-priority': headers['apns-priority'], 'content-type': headers['content-type'] },
               jwt_valid: jws.valid, jwt_header: jws.rawHeader, jwt_claims: jws.rawClaims,
               body: body, status, session: stream.session.fakeId });
      if (status === 200) {
        stream.respond({ ':status': 200, 'apns-id': id });
        stream.end();
      } else {
        stream.respond({ ':status': status, 'content-type': 'application/json', 'apns-id': id });
        stream.end(JSON.stringify({ reason }));
      }
    });
  });
  return server;
}

let sessionSeq = 0;
const issued = new Set();
let tokenSeq = 0, fcmSeq = 0;
const fcm = http2.createSecureServer(tls);
fcm.on('stream', (stream, headers) => {
  collect(stream, (body) => {
    const path = headers[':path'];
    if (path === '/token') {
      const form = new URLSearchParams(body);
      const jws = checkJws(form.get('assertion'), saPub, null);
      const ok = jws.valid && form.get('grant_type') === 'urn:ietf:params:oauth:grant-type:jwt-bearer';
      report({ server: 'oauth', path, jwt_valid: jws.valid, grant_type: form.get('grant_type'),
               jwt_header: jws.rawHeader, jwt_claims: jws.rawClaims, session: stream.session.fakeId });
      if (!ok) {
        stream.respond({ ':status': 400, 'content-type': 'application/json' });
        return stream.end(JSON.stringify({ error: 'invalid_grant' }));
      }
      const access = 'fake-access-' + (++tokenSeq);
      issued.add(access);
      stream.respond({ ':status': 200, 'content-type': 'application/json' });
      return stream.end(JSON.stringify({ access_token: access, expires_in: 3600, token_type: 'Bearer' }));
    }
    const m = path.match(/^\/v1\/projects\/([^/]+)\/messages:send$/);
    const bearer = String(headers['authorization'] || '').replace(/^Bearer /, '');
    let msg = null;
    try { msg = JSON.parse(body); } catch (e) {}
    const authorised = issued.has(bearer);
    report({ server: 'fcm', path, project: m && m[1], authorised, body, session: stream.session.fakeId });
    if (!m || !authorised) {
      stream.respond({ ':status': 401, 'content-type': 'application/json' });
      return stream.end(JSON.stringify({ error: { code: 401, status: 'UNAUTHENTICATED' } }));
    }
    if (msg && msg.message && msg.message.token === 'fcm-unregistered-token') {
      stream.respond({ ':status': 404, 'content-type': 'application/json' });
      return stream.end(JSON.stringify({ error: { code: 404, status: 'NOT_FOUND', details: [
        { '@type': 'type.googleapis.com/google.firebase.fcm.v1.FcmError', errorCode: 'UNREGISTERED' }] } }));
    }
    stream.respond({ ':status': 200, 'content-type': 'application/json' });
    stream.end(JSON.stringify({ name: 'projects/' + m[1] + '/messages/' + (++fcmSeq) }));
  });
});

const servers = [apnsServer('production'), apnsServer('development'), fcm];
for (const s of servers) s.on('session', (session) => { session.fakeId = ++sessionSeq; });
let listening = 0;
for (const s of servers) {
  s.listen(0, '127.0.0.1', () => {
    if (++listening === servers.length) {
      process.stdout.write('PORTS ' + servers.map((x) => x.address().port).join(' ') + '\n');
    }
  });
}
const stop = () => process.exit(0);
process.stdin.on('end', stop);
process.stdin.on('close', stop);
process.stdin.resume();
setTimeout(stop, maxSeconds * 1000).unref();

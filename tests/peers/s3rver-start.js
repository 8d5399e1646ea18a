// node s3rver-start.js DATA_DIR PORT [KEY CERT] ; prints "S3rver listening on 127.0.0.1:PORT"
//
// Serves S3 on 127.0.0.1 with the bucket vantora-test and two key pairs: S3RVER/S3RVER
// and VANTORA-TEST-KEY with a secret of its own (so that a test can tell the key from the
// secret). Ends when its standard input closes (the test fixture's pipe) or on SIGTERM.
const fs = require('fs');
const { AsyncLocalStorage } = require('async_hooks');
const S3rver = require('@20minutes/s3rver');
const [dir, port = '0', key, cert] = process.argv.slice(2);
const server = new S3rver({ address: '127.0.0.1', port: Number(port), directory: dir, silent: true,
  serviceEndpoint: 'localhost', configureBuckets: [{ name: 'vantora-test', configs: [] }],
  ...(key ? { key: fs.readFileSync(key), cert: fs.readFileSync(cert) } : {}) });

require('@20minutes/s3rver/lib/models/account').DUMMY_ACCOUNT
  .createKeyPair('VANTORA-TEST-KEY', 'vantora/Test+Secret/0123456789abcdefghijklm');

// S3 decodes every escape of x-amz-copy-source; the peer uses decodeURI. Re-encode for its copy
// handlers only (the signature was already checked on the header as sent).
const objects = require('@20minutes/s3rver/lib/controllers/object');
for (const name of ['putObjectCopy', 'uploadPartCopy']) {
  const handler = objects[name];
  objects[name] = (ctx) => {
    ctx.headers['x-amz-copy-source'] = encodeURI(decodeURIComponent(ctx.headers['x-amz-copy-source']));
    return handler(ctx);
  };
}

// S3 signs the path as sent; the peer rebuilds it from the bucket and key it routed to, which
// loses a bucket's trailing "/" (GET /bucket/?prefix=...) and names the bucket of a virtual
// host. Sign the path as it arrived, each segment in S3's encoding.
const requests = new AsyncLocalStorage();
server.middleware.unshift((ctx, next) => requests.run(ctx.req.url.split('?')[0], next));
const v4 = require('@20minutes/s3rver/lib/signature/v4');
const { encodeURIComponentRFC3986 } = require('@20minutes/s3rver/lib/utils');
const stringToSign = v4.getStringToSign;
v4.getStringToSign = (canonicalRequest, request) => {
  const sent = requests.getStore();
  if (sent !== undefined) {
    let uri;
    try {
      uri = sent.split('/').map((segment) => encodeURIComponentRFC3986(decodeURIComponent(segment))).join('/');
    } catch (e) {
      uri = canonicalRequest.uri;
    }
    canonicalRequest = { ...canonicalRequest, uri };
  }
  return stringToSign(canonicalRequest, request);
};

// Benchmarks count requests: with VT_S3_REQUEST_LOG set, one line per request answered,
// "USER-AGENT<TAB>METHOD<TAB>PATH<TAB>STATUS".
if (process.env.VT_S3_REQUEST_LOG) {
  const log = process.env.VT_S3_REQUEST_LOG;
  server.middleware.unshift(async (ctx, next) => {
    try {
      await next();
    } finally {
      fs.appendFileSync(log, `${ctx.get('user-agent')}\t${ctx.method}\t${ctx.path}\t${ctx.status}\n`);
    }
  });
}

process.stdin.on('end', () => process.exit(0)).resume();   // lifeline: the fixture's pipe
process.on('SIGTERM', () => process.exit(0));
server.run().then(({ address, port }) => console.log(`S3rver listening on ${address}:${port}`))
  .catch(e => { console.error(e); process.exit(1); });

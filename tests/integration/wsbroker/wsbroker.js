// MQTT over WebSocket for the end-to-end tests: node wsbroker.js PORT [CERT KEY]
// Listens on 127.0.0.1:PORT, over TLS when a certificate and key are given, and accepts only
// clients that offer the "mqtt" subprotocol. Prints "ready" once it listens.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const aedes = require('aedes')();
const ws = require('websocket-stream');

const [port, cert, key] = process.argv.slice(2);
const server = cert
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) })
  : http.createServer();
ws.createServer({
  server,
  handleProtocols: (protocols) => {
    const offered = Array.isArray(protocols) ? protocols : Array.from(protocols);
    return offered.includes('mqtt') ? 'mqtt' : false;
  },
}, aedes.handle);
server.listen(Number(port), '127.0.0.1', () => console.log('ready'));
process.on('SIGTERM', () => process.exit(0));

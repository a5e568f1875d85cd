// SPDX-License-Identifier: MIT
// s3rver as the publisher's tests use it, with S3's promise that an object is replaced whole: a
// reader gets the old object or the new one, never a mix. s3rver's file store writes an object and
// then its metadata in place, so a GET during a PUT of the same key can read an empty or partial
// body under the old length. Here a write goes to a temporary file that is renamed over the object,
// and a read (its metadata and the opening of its file) waits while a write to that key goes on; a
// read that has opened the file keeps the old bytes when a later write renames the new ones in.
// Usage: node s3rver_atomic.js S3RVER_PACKAGE DIRECTORY ADDRESS PORT BUCKET
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { pipeline, Readable, Transform } = require('stream');

const [packageDir, directory, address, port, bucket] = process.argv.slice(2);
const S3rver = require(packageDir);
const FilesystemStore = require(path.join(packageDir, 'lib/stores/filesystem'));

// One queue per key: each operation starts when the one before it on the key has ended.
const queues = new Map();
function oneAtATime(key, work) {
  const run = (queues.get(key) || Promise.resolve()).then(work, work);
  const tail = run.catch(() => {});
  queues.set(key, tail);
  tail.then(() => queues.get(key) === tail && queues.delete(key));
  return run;
}

FilesystemStore.prototype.putObject = function (object) {
  return oneAtATime(`${object.bucket}/${object.key}`, async () => {
    const objectPath = this.getResourcePath(object.bucket, object.key, 'object');
    await fs.promises.mkdir(path.dirname(objectPath), { recursive: true });
    const writing = `${objectPath}.writing`;
    const md5 = crypto.createHash('md5');
    let size = 0;
    const counting = new Transform({
      transform(chunk, encoding, callback) {
        md5.update(chunk);
        size += chunk.length;
        callback(null, chunk);
      },
    });
    const source = Buffer.isBuffer(object.content) ? Readable.from([object.content]) : object.content;
    await new Promise((resolve, reject) =>
      pipeline(source, counting, fs.createWriteStream(writing), (error) => (error ? reject(error) : resolve())),
    );
    await fs.promises.rename(writing, objectPath);
    const digest = md5.digest('hex');
    await this.putMetadata(object.bucket, object.key, object.metadata, digest);
    return { size, md5: digest };
  });
};

const getObject = FilesystemStore.prototype.getObject;
FilesystemStore.prototype.getObject = function (bucketName, key, options) {
  return oneAtATime(`${bucketName}/${key}`, () => getObject.call(this, bucketName, key, options));
};

new S3rver({ directory, address, port: Number(port), silent: true, configureBuckets: [{ name: bucket, configs: [] }] })
  .run()
  .catch((error) => {
    console.error(error);
    process.exit(1);
  });

// What a visitor sees: the real site and image service binaries, a real Apache WebDAV content
// server and Debian's Chromium driven by playwright-core. Nothing leaves the machine: the CDN
// is answered by request interception with the npm package's own preload extension file, so
// that the browser's integrity check runs for real; every image comes from the image service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, copyFileSync, chmodSync, rmSync, cpSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import lighthouse from 'lighthouse';
import desktopConfig from 'lighthouse/core/config/desktop-config.js';
import { HtmlValidate } from 'html-validate';

const source = process.env.SITE_SOURCE_DIR;
const binary = process.env.SITE_BINARY;
const cdn = process.env.CDN_BASE_URL;
const imagesBinary = process.env.IMAGES_BINARY;
const artifacts = process.env.SITE_ARTIFACTS;
const fixture = path.join(source, 'tests/webdav/apache-fixture.sh');

let dir, site, siteLog = '', imageService, imagesLog = '', browser, origin, images, debuggingPort;
// The Markdown mode over the demo site: its own content server, image service and site.
let mdSite, mdSiteLog = '', mdImageService, mdImagesLog = '', mdOrigin, mdImages;
const previewKey = 'browser-preview-' + process.pid;
const pages = [
  { uid: 'reisen', de: 'Reisen', en: 'Travel' },
  { uid: 'garten', de: 'Im Garten', en: 'In the garden' },
];

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    const r = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
    if (r.status === 0 && r.stdout.trim()) return r.stdout.trim();
  }
  throw new Error('chromium not found on PATH');
}

// Starts a binary with `env` and waits until it logged "Server started" and `probe` answers.
async function serve(bin, env, probe, onLog) {
  const child = spawn(bin, [], { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; onLog(d); });
  await waitFor(async () => {
    if (!log.includes('Server started')) return false;
    try { return (await fetch(probe)).ok; } catch { return false; }
  }, bin);
  return child;
}

function fixtureFields(line) {
  return Object.fromEntries(line.trim().split(' ').map((kv) => kv.split(/=(.*)/s).slice(0, 2)));
}

async function waitFor(check, what, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'site-browser-'));
  chmodSync(dir, 0o755);
  const content = path.join(dir, 'content');
  for (const p of pages) {
    mkdirSync(path.join(content, p.uid), { recursive: true });
    writeFileSync(path.join(content, p.uid, 'index.md'), `# ${p.de}\n\nText.\n`);
    writeFileSync(path.join(content, p.uid, 'index.en.md'), `# ${p.en}\n\nText.\n`);
    copyFileSync(path.join(source, 'demo/content', p.uid, 'cover.png'), path.join(content, p.uid, 'cover.png'));
  }
  const password = 'browser-' + process.pid;
  const dav = path.join(dir, 'dav');
  mkdirSync(dav);
  chmodSync(dav, 0o755);
  const line = execFileSync(fixture, ['start', dav, '--auth', 'basic', '--password', password, '--content', content],
    { encoding: 'utf8' });
  const fields = fixtureFields(line);

  const content_env = { CONTENT_ORIGIN: fields.origin, CONTENT_CA_FILE: fields.ca, TEST_PW: password };
  const imagesPort = await freePort();
  images = `http://127.0.0.1:${imagesPort}`;
  imageService = spawn(imagesBinary, [], {
    env: { ...process.env, ...content_env, IMAGES_PORT: String(imagesPort) },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  imageService.stderr.on('data', (d) => { imagesLog += d; });
  await waitFor(async () => {
    if (!imagesLog.includes('Server started')) return false;
    try { return (await fetch(`${images}/1/1`)).ok; } catch { return false; }
  }, 'the image service');

  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  site = spawn(binary, [], {
    env: { ...process.env, ...content_env, PORT: String(port), IMAGE_SERVICE_BASE_URL: images },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  site.stderr.on('data', (d) => { siteLog += d; });
  await waitFor(async () => {
    if (!siteLog.includes('Server started')) return false;
    try { return (await fetch(`${origin}/robots.txt`)).ok; } catch { return false; }
  }, 'the site');

  const mdDav = path.join(dir, 'md-dav');
  mkdirSync(mdDav);
  chmodSync(mdDav, 0o755);
  // The demo site, and a page written in German alone.
  const mdContentDir = path.join(dir, 'md-content');
  cpSync(path.join(source, 'demo/content'), mdContentDir, { recursive: true });
  mkdirSync(path.join(mdContentDir, 'notiz'));
  writeFileSync(path.join(mdContentDir, 'notiz', 'index.md'), '# Notiz\n\nNur auf Deutsch geschrieben.\n');
  const mdFields = fixtureFields(execFileSync(fixture,
    ['start', mdDav, '--auth', 'basic', '--password', password, '--content', mdContentDir],
    { encoding: 'utf8' }));
  const mdContent = { CONTENT_ORIGIN: mdFields.origin, CONTENT_CA_FILE: mdFields.ca, TEST_PW: password };
  const mdImagesPort = await freePort();
  mdImages = `http://127.0.0.1:${mdImagesPort}`;
  mdImageService = await serve(imagesBinary, { ...mdContent, IMAGES_PORT: String(mdImagesPort) }, `${mdImages}/1/1`,
    (d) => { mdImagesLog += d; });
  const mdPort = await freePort();
  mdOrigin = `http://127.0.0.1:${mdPort}`;
  mdSite = await serve(binary,
    // The home page's folders read at once, as a site of many pages would be run.
    { ...mdContent, PORT: String(mdPort), IMAGE_SERVICE_BASE_URL: mdImages, PAGE_CONTENT: 'markdown', SITE_URL: mdOrigin,
      CONTENT_CONCURRENCY: '16', PREVIEW_KEY: previewKey },
    `${mdOrigin}/robots.txt`, (d) => { mdSiteLog += d; });

  // Lighthouse drives the same browser through its debugging port.
  debuggingPort = await freePort();
  const args = [`--remote-debugging-port=${debuggingPort}`, '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'];
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await browser?.close();
  for (const child of [site, imageService, mdSite, mdImageService]) if (child) child.kill('SIGKILL');
  if (dir) {
    spawnSync(fixture, ['stop', path.join(dir, 'dav')]);
    spawnSync(fixture, ['stop', path.join(dir, 'md-dav')]);
    rmSync(dir, { recursive: true, force: true });
  }
});

const preload = readFileSync(path.join(source, 'node_modules/htmx-ext-preload/dist/preload.min.js'));
const covers = Object.fromEntries(pages.map((p) => [p.uid, readFileSync(path.join(source, 'demo/content', p.uid, 'cover.png'))]));

// A browser context; `held` collects the CDN requests instead of answering them when given.
async function visitor({ locale = 'de-DE', held = null } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1280, height: 900 } });
  await context.route(`${cdn}/npm/htmx-ext-preload@2.1.2`, (route) => (held ? held.push(route) : route.fulfill({
    status: 200, body: preload, contentType: 'text/javascript; charset=utf-8',
    headers: { 'Access-Control-Allow-Origin': '*' },
  })));
  const page = await context.newPage();
  const failures = [];
  page.on('console', (m) => { if (m.type() === 'error') failures.push(m.text()); });
  return { context, page, failures };
}

test('home page in German: tiles, stylesheet, font, htmx and its preload extension', async () => {
  const { context, page, failures } = await visitor();
  // What the browser asked for and got: the stylesheet, the script and the page come compressed
  // in the best coding it offered (Chromium offers brotli on secure origins only).
  const arrivals = [];
  page.on('response', (r) => {
    const p = new URL(r.url()).pathname;
    if (['/css/output.css', '/js/htmx.min.js', '/de/'].includes(p)) {
      arrivals.push(Promise.all([r.allHeaders(), r.request().allHeaders(), r.body()])
        .then(([got, asked, body]) => ({ p, got, asked, body })));
    }
  });
  await page.goto(`${origin}/`);
  assert.equal(new URL(page.url()).pathname, '/de/', 'the language redirect follows Accept-Language');
  assert.equal(await page.getAttribute('html', 'lang'), 'de');
  const titles = await page.locator('main h2').allTextContents();
  assert.deepEqual([...titles].sort(), pages.map((p) => p.de).sort());

  const look = await page.evaluate(async () => {
    await document.fonts.ready;
    const h2 = document.querySelector('main h2');
    const s = getComputedStyle(h2);
    return {
      background: getComputedStyle(document.body).backgroundColor,
      color: s.color, weight: s.fontWeight, shadow: s.textShadow, family: s.fontFamily,
      outfit: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Outfit' && f.status === 'loaded'),
      htmx: window.htmx && window.htmx.version,
      preload: !!(window.htmx && document.body.getAttribute('hx-ext') === 'preload'),
    };
  });
  assert.equal(look.background, 'rgb(0, 0, 0)');
  assert.equal(look.color, 'rgb(255, 255, 255)');
  assert.equal(look.weight, '700');
  assert.match(look.shadow, /20px/);
  assert.match(look.family, /Outfit/);
  assert.ok(look.outfit, 'an Outfit face was loaded');
  assert.equal(look.htmx, '2.0.8');
  assert.ok(look.preload);

  const seen = await Promise.all(arrivals);
  assert.deepEqual(seen.map((a) => a.p).sort(), ['/css/output.css', '/de/', '/js/htmx.min.js']);
  for (const a of seen) {
    // The network layer adds Accept-Encoding after the page's view of the request; when it
    // shows, the coding must be the best one offered.
    const offered = (a.asked['accept-encoding'] || '').split(',').map((t) => t.trim());
    assert.ok(['br', 'gzip'].includes(a.got['content-encoding']), `${a.p}: ${a.got['content-encoding']}`);
    if (offered.includes('br')) assert.equal(a.got['content-encoding'], 'br', a.p);
    assert.match(a.got['vary'], /Accept-Encoding/);
    // The browser decoded it: the body it hands the page is the file itself.
    const plain = Buffer.from(await (await fetch(`${origin}${a.p}`, { headers: { 'Accept-Encoding': 'identity' } })).arrayBuffer());
    if (a.p !== '/de/') assert.ok(a.body.equals(plain), `${a.p} decodes to the plain file`);
    if (a.got['content-length']) assert.ok(Number(a.got['content-length']) < plain.length / 3, `${a.p} arrived smaller`);
  }

  // Hovering a tile makes the preload extension fetch its target in the background.
  const preloaded = page.waitForRequest((r) => r.url().endsWith(`/${pages[0].uid}`) || r.url().endsWith(`/de/${pages[0].uid}`));
  await page.locator(`a[href="/${pages[0].uid}"]`).hover();
  const req = await preloaded;
  assert.equal(req.headers()['hx-request'], 'true');

  // Every tile shows its folder's own cover picture, as the image service sent it.
  const tiles = await page.evaluate(async () => Promise.all([...document.querySelectorAll('main img')].map(async (img) => {
    if (!img.complete) await new Promise((r) => { img.onload = r; img.onerror = r; });
    return { src: img.src, width: img.naturalWidth, link: img.nextElementSibling.querySelector('a').getAttribute('href') };
  })));
  assert.equal(tiles.length, pages.length);
  const tileBytes = [];
  for (const t of tiles) {
    assert.ok(t.src.startsWith(`${images}/`), t.src);
    assert.ok(t.width > 0, `the tile image ${t.src} loaded`);
    // The browser asked for AVIF; the cover (960 wide, below the maximum) keeps its size.
    assert.equal(t.width, 960, `${t.src} at the cover's own width`);
    const res = await fetch(t.src, { headers: { Accept: 'image/avif,image/webp,*/*' } });
    assert.equal(res.headers.get('content-type'), 'image/avif');
    assert.equal(res.headers.get('vary'), 'Accept');
    const bytes = Buffer.from(await res.arrayBuffer());
    assert.ok(bytes.length < covers[t.link.slice(1)].length, `${t.link}: smaller than the PNG`);
    tileBytes.push(bytes);
  }
  // Each tile shows its own folder's cover: no two answers alike.
  assert.equal(new Set(tileBytes.map((b) => b.toString('base64'))).size, tiles.length);
  await page.screenshot({ path: path.join(artifacts, 'home.png'), fullPage: true });
  assert.deepEqual(failures, []);
  await context.close();
});

test('a tile click swaps only main; the language link leads to the same page in English', async () => {
  const { context, page, failures } = await visitor();
  await page.goto(`${origin}/de/`);
  await page.evaluate(() => { document.querySelector('header').dataset.marker = 'kept'; });
  const partial = page.waitForResponse((r) => r.url().endsWith(`/de/${pages[1].uid}`) && r.request().headers()['hx-request'] === 'true');
  await page.locator(`a[href="/${pages[1].uid}"]`).click();
  const res = await partial;
  const body = await res.text();
  assert.ok(body.startsWith('<div'), 'the answer was the page component alone');
  await page.waitForURL(`**/de/${pages[1].uid}`);
  assert.equal(await page.getAttribute('header', 'data-marker'), 'kept', 'the header stayed');
  assert.equal(await page.locator('main section.prose').count(), 1);

  // The language links were built at the last full load; load the page fully to get them.
  await page.goto(`${origin}/de/${pages[1].uid}`);
  const en = await page.getAttribute('a[hreflang="en"]', 'href');
  assert.equal(en, `/en/${pages[1].uid}`);
  await page.goto(`${origin}${en}`);
  assert.equal(await page.getAttribute('html', 'lang'), 'en');
  assert.equal(await page.locator('main h2').first().textContent(), 'This is my page Title');

  const prose = await page.evaluate(() => {
    const s = document.querySelector('section.prose');
    const h1 = s.querySelector('h1');
    const p = s.querySelector('p');
    const img = s.querySelector('img');
    return {
      h1: parseFloat(getComputedStyle(h1).fontSize), p: parseFloat(getComputedStyle(p).fontSize),
      pColor: getComputedStyle(p).color, imgDisplay: getComputedStyle(img).display,
      maxWidth: getComputedStyle(s).maxWidth,
    };
  });
  assert.ok(prose.h1 > prose.p * 1.5, 'the typography plugin sizes headings');
  assert.notEqual(prose.pColor, 'rgb(0, 0, 0)', 'prose-invert gives light text');
  assert.equal(prose.imgDisplay, 'block');
  const cover = await page.evaluate(async () => {
    const img = document.querySelector('main img');
    if (!img.complete) await new Promise((r) => { img.onload = r; img.onerror = r; });
    return { src: img.src, width: img.naturalWidth, height: img.naturalHeight };
  });
  assert.deepEqual(cover, { src: `${images}/1000/500`, width: 1000, height: 500 });
  await page.screenshot({ path: path.join(artifacts, 'page.png'), fullPage: true });
  assert.deepEqual(failures, []);
  await context.close();
});

test('the partial and the full document are told apart by caches', async () => {
  const full = await fetch(`${origin}/de/`);
  const partial = await fetch(`${origin}/de/`, { headers: { 'HX-Request': 'true' } });
  for (const r of [full, partial]) {
    assert.equal(r.headers.get('vary'), 'HX-Request, Accept-Encoding');
    assert.equal(r.headers.get('cache-control'), 'public, max-age=45');
  }
  assert.ok((await full.text()).startsWith('<!doctype html>'));
  assert.ok((await partial.text()).startsWith('<div'));
});

test('markdown mode: the demo page shows its heading, table and picture from the image service', async () => {
  const { context, page, failures } = await visitor();
  await page.goto(`${mdOrigin}/de/reisen`);
  assert.equal(await page.title(), 'Reisen');
  assert.match(await page.getAttribute('meta[name="description"]', 'content'), /^Notizen von unterwegs: drei Tage/);
  assert.equal(await page.locator('main h1').textContent(), 'Reisen', 'the title over the cover, the one h1');
  assert.equal(await page.locator('h1').count(), 1, 'the title line is not repeated');
  assert.equal(await page.locator('section.prose h2#die-route').textContent(), 'Die Route');
  const table = await page.evaluate(() => [...document.querySelectorAll('section.prose table tr')]
    .map((tr) => [...tr.children].map((c) => c.textContent)));
  assert.deepEqual(table[0], ['Tag', 'Strecke', 'Fahrzeit']);
  assert.deepEqual(table[3], ['3', 'Lausanne – Montreux', '21 min']);
  const pictures = await page.evaluate(async () => Promise.all([...document.querySelectorAll('main img')].map(async (img) => {
    img.scrollIntoView();
    if (!img.complete) await new Promise((r) => { img.onload = r; img.onerror = r; });
    return { src: img.src, alt: img.getAttribute('alt'), width: img.naturalWidth, loading: img.getAttribute('loading') };
  })));
  assert.equal(pictures.length, 2);
  assert.equal(pictures[0].alt, '', 'the cover tile is named by the title over it');
  assert.equal(pictures[0].width, 960, 'the page\'s own cover');
  assert.deepEqual({ ...pictures[1], src: undefined }, { src: undefined, alt: 'Der Hafen von Ouchy am Abend', width: 480, loading: 'lazy' });
  for (const p of pictures) assert.ok(p.src.startsWith(`${mdImages}/`), p.src);
  // At web size from the picture file itself: the answer's tag carries the content server's
  // tag of the file (Apache's starts with the file's length in hex).
  const res = await fetch(pictures[1].src);
  const file = readFileSync(path.join(source, 'demo/content/reisen/bilder/hafen.png'));
  assert.match(res.headers.get('content-type'), /^image\/(png|jpeg)$/);
  assert.equal(res.headers.get('vary'), 'Accept');
  assert.ok(res.headers.get('etag').replace(/^W\//, '').startsWith(`"${file.length.toString(16)}-`), res.headers.get('etag'));
  const bytes = Buffer.from(await res.arrayBuffer());
  assert.ok(bytes.length > 0 && bytes.length <= file.length, 'never more than the file');
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifacts, 'markdown-page.png'), fullPage: true });
  assert.deepEqual(failures, []);
  await context.close();
});

test('markdown mode: a boosted click on the English home page lands on an English page', async () => {
  const { context, page, failures } = await visitor();  // the browser prefers German
  await page.goto(`${mdOrigin}/en/`);
  assert.equal(await page.title(), 'quillmere.ch');
  const partial = page.waitForResponse((r) => r.url().endsWith('/en/reisen') && r.request().headers()['hx-request'] === 'true');
  await page.locator('a[href="/en/reisen"]').click();
  assert.equal((await partial).status(), 200, 'no redirect to the preferred language');
  await page.waitForURL('**/en/reisen');
  assert.equal(await page.locator('main h1').textContent(), 'Travel');
  assert.equal(await page.locator('section.prose h2#the-route').textContent(), 'The route');
  assert.deepEqual(failures, []);
  await context.close();
});

test('markdown mode: a boosted click on a missing page shows the page that says so', async () => {
  const { context, page, failures } = await visitor({ locale: 'en-US' });
  await page.goto(`${mdOrigin}/en/reisen`);
  // A link as a page's text may hold one, to a page that is not there.
  await page.evaluate(() => {
    document.querySelector('section.prose').insertAdjacentHTML('afterbegin', '<a id="gone" href="/en/gone">gone</a>');
    window.htmx.process(document.getElementById('gone'));
  });
  const partial = page.waitForResponse((r) => r.url().endsWith('/en/gone') && r.request().headers()['hx-request'] === 'true');
  await page.locator('#gone').click();
  assert.equal((await partial).status(), 404);
  // The page's own h1 until the swap, the 404 page's after it.
  await page.locator('main h1', { hasText: 'Page not found' }).waitFor();
  assert.equal(await page.locator('main h1').count(), 1);
  assert.equal(await page.locator('main a[href="/en"]').textContent(), 'To the home page');
  await page.waitForURL('**/en/gone');
  // The 404 is the only complaint the console may carry.
  assert.ok(failures.every((f) => f.includes('404')), failures.join('\n'));
  await context.close();
});

// Every request of a visit, by origin: a visitor's browser talks to the site and its image
// service alone, and the page paints while the extension script is still on its way.
test('markdown mode: the page asks no other host and paints while its extension script is held', async () => {
  const { context, page, failures } = await visitor();
  const origins = new Set();
  page.on('request', (r) => origins.add(new URL(r.url()).origin));
  const held = [];
  await context.route(`${mdOrigin}/js/htmx-ext-preload.min.js`, (route) => held.push(route));
  await page.goto(`${mdOrigin}/de/garten`, { waitUntil: 'commit' });
  await page.waitForFunction(() => performance.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint'),
    null, { timeout: 15000 });
  await waitFor(async () => held.length === 1, 'the extension request');
  assert.equal(await page.locator('section.prose h2#was-wächst').textContent(), 'Was wächst');
  await context.unroute(`${mdOrigin}/js/htmx-ext-preload.min.js`);
  for (const route of held) await route.continue();
  await page.waitForLoadState('load');
  // A hover preloads the page behind a tile through the extension, from the site.
  await page.goto(`${mdOrigin}/de/`);
  const preloaded = page.waitForRequest((r) => r.url() === `${mdOrigin}/de/reisen`);
  await page.locator('a[href="/de/reisen"]').hover();
  await preloaded;
  assert.deepEqual([...origins].sort(), [mdOrigin, mdImages].sort());
  assert.deepEqual(failures, []);
  await context.close();
});

// The documents' quality as search engines, tools and assistive technology see it, on the
// Markdown demo: the home page and a content page in both languages.
const audited = ['/de/', '/en/', '/de/reisen', '/en/reisen'];

test('markdown mode: the documents validate as HTML and axe finds no violation', async () => {
  // Integrity values matter for files from other hosts, and the documents load none.
  const validator = new HtmlValidate({
    extends: ['html-validate:standard', 'html-validate:document'],
    rules: { 'require-sri': ['error', { target: 'crossorigin' }] },
  });
  const axe = path.join(source, 'node_modules/axe-core/axe.min.js');
  for (const target of audited) {
    const html = await (await fetch(`${mdOrigin}${target}`)).text();
    const report = await validator.validateString(html, target);
    const problems = report.results.flatMap((r) => r.messages.map((m) => `${m.ruleId}: ${m.message} (col ${m.column})`));
    assert.deepEqual(problems, [], `${target} validates as HTML`);

    const { context, page } = await visitor();
    await page.goto(`${mdOrigin}${target}`);
    await page.addScriptTag({ path: axe });
    const violations = await page.evaluate(async () => (await window.axe.run(document)).violations
      .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`));
    assert.deepEqual(violations, [], `axe on ${target}`);
    await context.close();
  }
});

// The W3C Nu checker (npm vnu-jar on Debian's Java) on every kind of owned document: no error.
test('markdown mode: the Nu HTML checker finds no error in any kind of document', { timeout: 120000 }, async () => {
  // The draft's English preview, as its owner's command prints it.
  const printed = execFileSync(binary, ['--preview-url', 'werkstatt'],
    { env: { ...process.env, PREVIEW_KEY: previewKey, SITE_URL: mdOrigin }, encoding: 'utf8' });
  const preview = printed.split('\n').find((l) => l.startsWith(`${mdOrigin}/en/werkstatt?preview=`));
  assert.ok(preview, printed);
  const documents = {
    'home-de': '/de/', 'home-en': '/en/', 'page-de': '/de/reisen', 'page-en': '/en/reisen',
    'no-picture': '/de/see', 'untranslated': '/en/notiz', 'not-found': '/de/nowhere',
    'preview': preview.slice(mdOrigin.length),
  };
  const checked = path.join(dir, 'nu');
  mkdirSync(checked, { recursive: true });
  const files = [];
  for (const [name, target] of Object.entries(documents)) {
    const res = await fetch(`${mdOrigin}${target}`);
    assert.equal(res.status, name === 'not-found' ? 404 : 200, target);
    const file = path.join(checked, `${name}.html`);
    writeFileSync(file, await res.text());
    files.push(file);
  }
  const vnu = path.join(source, 'node_modules/vnu-jar/build/dist/vnu.jar');
  const run = spawnSync('java', ['-jar', vnu, '--format', 'json', '--stdout', ...files], { encoding: 'utf8' });
  const report = JSON.parse(run.stdout);
  const errors = report.messages.filter((m) => m.type === 'error' || m.subType === 'fatal')
    .map((m) => `${path.basename(m.url ?? '')}:${m.lastLine}: ${m.message}`);
  assert.deepEqual(errors, [], run.stderr);
  assert.equal(run.status, 0, run.stderr);
});

// Lighthouse's categories, each at 100. Performance is measured on this machine, under whatever
// else runs on it: a page gets up to three tries, and a real regression fails all of them.
test('markdown mode: Lighthouse scores 100 in every category', { timeout: 360000 }, async () => {
  const categories = ['performance', 'accessibility', 'best-practices', 'seo'];
  // A visit first, so that the image service has converted the covers: a first visitor's wait
  // for a conversion is the image service's to avoid, not the document's.
  // Lighthouse's desktop screen, so that the same widths are asked for.
  const context = await browser.newContext({ viewport: { width: 1350, height: 940 } });
  const page = await context.newPage();
  for (const target of audited) await page.goto(`${mdOrigin}${target}`, { waitUntil: 'networkidle' });
  await context.close();
  for (const target of audited) {
    let scores;
    for (let attempt = 0; attempt < 3; attempt++) {
      const { lhr } = await lighthouse(`${mdOrigin}${target}`,
        { port: debuggingPort, output: 'json', logLevel: 'error', onlyCategories: categories, disableFullPageScreenshot: true },
        desktopConfig);
      scores = Object.fromEntries(categories.map((c) => [c, Math.round(lhr.categories[c].score * 100)]));
      const failed = Object.values(lhr.audits).filter((a) => a.score !== null && a.score < 1 && a.scoreDisplayMode !== 'informative'
        && a.scoreDisplayMode !== 'manual').map((a) => `${a.id}: ${a.displayValue ?? a.score}`);
      writeFileSync(path.join(artifacts, `lighthouse${target.replaceAll('/', '-')}.json`), JSON.stringify(lhr));
      if (categories.every((c) => scores[c] === 100)) break;
      console.log(`${target} try ${attempt + 1}:`, scores, failed);
      // Only performance depends on the machine's load.
      if (categories.some((c) => c !== 'performance' && scores[c] !== 100)) break;
    }
    assert.deepEqual(scores, Object.fromEntries(categories.map((c) => [c, 100])), `Lighthouse on ${target}`);
  }
});

// What the player draws over a frame: the player's input as marks on the overlay
// canvas, and the regions the SDK masked as private as hatched boxes in a layer laid
// over the frame. Loaded before replay.js, which reaches it as window.QuorvexReplayOverlay.
// Nothing drawn here holds outside text as markup: canvas text is pixels, and the
// region boxes carry numbers and the page's own words only.
(function () {
  'use strict';

  // The most regions one frame may carry; the backend refuses a frame with more.
  const MAX_PRIVATE_REGIONS = 256;

  // ---- Input marks on the overlay canvas, in frame pixels.

  function dot(ctx, p, r, color) {
    ctx.beginPath();
    ctx.arc(p.x, p.y, r, 0, Math.PI * 2);
    ctx.fillStyle = color;
    ctx.fill();
    ctx.lineWidth = 2;
    ctx.strokeStyle = '#000';
    ctx.stroke();
  }

  function ring(ctx, p, r, width, color) {
    ctx.beginPath();
    ctx.arc(p.x, p.y, r, 0, Math.PI * 2);
    ctx.lineWidth = width;
    ctx.strokeStyle = color;
    ctx.stroke();
  }

  function marker(ctx, p, r, color) {
    ctx.fillStyle = color;
    ctx.strokeStyle = '#000';
    ctx.lineWidth = 1;
    ctx.fillRect(p.x - r, p.y - r, r * 2, r * 2);
    ctx.strokeRect(p.x - r, p.y - r, r * 2, r * 2);
  }

  function arrow(ctx, a, b, width, color) {
    const angle = Math.atan2(b.y - a.y, b.x - a.x);
    const head = width * 4;
    ctx.strokeStyle = color;
    ctx.fillStyle = color;
    ctx.lineWidth = width;
    ctx.beginPath();
    ctx.moveTo(a.x, a.y);
    ctx.lineTo(b.x - Math.cos(angle) * head * 0.8, b.y - Math.sin(angle) * head * 0.8);
    ctx.stroke();
    ctx.beginPath();
    ctx.moveTo(b.x, b.y);
    ctx.lineTo(b.x - head * Math.cos(angle - 0.45), b.y - head * Math.sin(angle - 0.45));
    ctx.lineTo(b.x - head * Math.cos(angle + 0.45), b.y - head * Math.sin(angle + 0.45));
    ctx.closePath();
    ctx.fill();
  }

  // Canvas text is drawn as pixels, never parsed: outside text is safe here.
  function badge(ctx, p, label, unit, fromCorner) {
    ctx.font = Math.round(12 * unit) + 'px sans-serif';
    const w = ctx.measureText(label).width + 10 * unit;
    const h = 18 * unit;
    const x = fromCorner ? p.x : p.x - w / 2;
    const y = fromCorner ? p.y : p.y - h / 2;
    ctx.fillStyle = 'rgba(0,0,0,0.75)';
    ctx.fillRect(x, y, w, h);
    ctx.fillStyle = '#fff';
    ctx.fillText(label, x + 5 * unit, y + 13 * unit);
  }

  // ---- Private regions: rectangles in the frame image's own pixels.

  // A frame's private regions from the data: whole non-negative pixels lying within the
  // frame. The backend refuses any other; an edited folder may still hold them, and a
  // box that cannot be placed is dropped rather than guessed at.
  function privateRegions(value, width, height) {
    if (!Array.isArray(value)) return [];
    const whole = (n) => Number.isSafeInteger(n) && n >= 0;
    return value.slice(0, MAX_PRIVATE_REGIONS)
      .filter((r) => r && typeof r === 'object' && whole(r.x) && whole(r.y) && whole(r.width) &&
        whole(r.height) && r.x + r.width <= width && r.y + r.height <= height)
      .map((r) => ({ x: r.x, y: r.y, width: r.width, height: r.height }));
  }

  // Places node in shares of the frame's size: the layer covers the frame as shown, so
  // the node scales with it whatever size the page gives the frame.
  function placeOnFrame(node, frame, x, y, width, height) {
    node.style.left = (x / frame.width * 100) + '%';
    node.style.top = (y / frame.height * 100) + '%';
    node.style.width = (width / frame.width * 100) + '%';
    node.style.height = (height / frame.height * 100) + '%';
  }

  // Empties layer and draws the frame's private regions in it as hatched boxes labelled
  // "private". Returns the boxes, in the order of frame.privateRegions.
  function showPrivateRegions(layer, frame) {
    layer.replaceChildren();
    return frame.privateRegions.map((r) => {
      const box = document.createElement('div');
      box.className = 'private-region';
      box.title = 'private: masked by the SDK before the frame was read back (' +
        r.width + '×' + r.height + ' at ' + r.x + ', ' + r.y + ')';
      placeOnFrame(box, frame, r.x, r.y, r.width, r.height);
      const label = document.createElement('span');
      label.textContent = 'private';
      box.append(label);
      layer.append(box);
      return box;
    });
  }

  // A tap on a private region. The SDK records it at the region's centre, not where it
  // landed, so it is drawn as a hollow ring over the region rather than a dot on a spot,
  // and the region it falls in is marked as tapped.
  function showPrivateTap(layer, frame, p, alpha, boxes) {
    const mark = document.createElement('div');
    mark.className = 'private-tap';
    mark.title = 'tap on a private region';
    const r = Math.max(6, Math.min(frame.width, frame.height) * 0.06);
    placeOnFrame(mark, frame, p.x - r, p.y - r, 2 * r, 2 * r);
    mark.style.opacity = String(alpha);
    layer.append(mark);
    frame.privateRegions.forEach((r, i) => {
      if (p.x >= r.x && p.x <= r.x + r.width && p.y >= r.y && p.y <= r.y + r.height) {
        boxes[i].classList.add('tapped');
      }
    });
    return mark;
  }

  window.QuorvexReplayOverlay = Object.freeze({
    dot, ring, marker, arrow, badge, privateRegions, showPrivateRegions, showPrivateTap,
  });
})();

// Part of the stage region (see stage.js): split comparison's dividing line, its
// clip, its divider with the knob and the rotate buttons, the drags that move and
// turn it, its keys and the read-out beside the pointer.
//
// Fields: split, splitAngle, splitX, splitY (stored), splitDrag, splitHover, splitHud.
// Getters: splitGeom, splitClip, splitExtent, splitReach, splitLength, dividerStyle,
// rotateEnds, splitMoveCursor, splitRotateCursor, dividerCursor, splitPercent,
// splitAngleText, splitHudStyle.
// Operations: rotateButtonStyle(at), splitPointerDown(e), rotatePointerDown(e),
// splitPointerMove(e), splitPointerUp(e, cancelled), setSplitAngle(t),
// rotateSplit(step), uprightSplit(), centerSplit(), nudgeSplit(dx, dy), splitKey(e).
// It reads stageW, stageH, stageRect() (zoom part), viewTabCover (stage.js) and
// calls storeView() (stage.js).
import { iconCursor } from '../icons.js';
import { keyName } from '../theme.js';
import {
  alongLine, hudPlace, movedSplit, nextAngle, normalizeAngle, snapAngle, splitClip, splitExtent, splitGeom, splitPercent,
  splitRotateEnds, splitZone, uncoveredExtent,
} from './stage-core.js';
import { storedSplit, storedUiState } from './stored-state.js';

// One page, one component: the drag records and caches live outside the reactive data.
let rotateEndsCache = null; // the rotate buttons' places, kept during a rotate drag
let rotateDrag = null; // {x, y, cx, cy, angle, bearing, moved, dragOnly}
let splitDragStart = null; // {x, y, splitX, splitY}

const ROTATE_SLOP = 3;
const ROTATE_RADIUS = 14; // half a rotate button
const NUDGE = 0.02;
const HUD_HIDDEN = Object.freeze({ x: 0, y: 0, text: '', shown: false });

export default function stageSplit() {
  const view = storedSplit(storedUiState());
  return {
    split: view.split,
    splitAngle: view.splitAngle,
    splitX: view.splitX,
    splitY: view.splitY,
    splitDrag: '',
    splitHover: 'move',
    splitHud: { ...HUD_HIDDEN },

    // ---- the line and its divider -------------------------------------------------------

    get splitGeom() {
      return splitGeom(this.stageW, this.stageH, this.splitX, this.splitY, this.splitAngle);
    },
    get splitClip() {
      return splitClip(this.splitGeom);
    },
    get splitExtent() {
      return splitExtent(this.splitGeom);
    },
    /** The extent whose ends can be seen and reached: an end under the view tab is
     *  moved below it, so that the rotate buttons and the turning zone stay clear. */
    get splitReach() {
      return uncoveredExtent(this.splitGeom, this.splitExtent, this.viewTabCover, ROTATE_RADIUS);
    },
    get splitLength() {
      const g = this.splitGeom;
      return Math.ceil(Math.hypot(g.W, g.H) * 2);
    },
    get dividerStyle() {
      const g = this.splitGeom;
      const length = this.splitLength;
      return `left:${g.px - 4.5}px;top:${g.py - length / 2}px;height:${length}px;`
        + `transform:rotate(${this.splitAngle}deg);cursor:${this.dividerCursor}`;
    },
    /** The rotate buttons along the line (px from its point; null when hidden). */
    get rotateEnds() {
      if (this.splitDrag === 'rotate' && rotateEndsCache) return rotateEndsCache;
      return splitRotateEnds(this.splitReach);
    },
    /** An object, so that the binding leaves x-show's display alone. */
    rotateButtonStyle(at) {
      return { top: `${this.splitLength / 2 + at - ROTATE_RADIUS}px`, cursor: this.splitRotateCursor };
    },
    get splitMoveCursor() {
      return iconCursor('split', this.splitAngle, 'grab');
    },
    get splitRotateCursor() {
      return iconCursor('split-rotate', 0, 'grab');
    },
    get dividerCursor() {
      const rotating = this.splitDrag === 'rotate' || (!this.splitDrag && this.splitHover === 'rotate');
      return rotating ? this.splitRotateCursor : this.splitMoveCursor;
    },
    get splitPercent() {
      return splitPercent(this.splitGeom);
    },
    get splitAngleText() {
      return `${Math.round(this.splitAngle) % 360}°`;
    },
    get splitHudStyle() {
      return `left:${this.splitHud.x}px;top:${this.splitHud.y}px`;
    },

    // ---- drags ------------------------------------------------------------------------------

    dividerCentre() {
      const rect = this.stageRect();
      const g = this.splitGeom;
      return { cx: rect.left + g.px, cy: rect.top + g.py };
    },

    showHud(event, text) {
      const at = hudPlace(event.clientX, event.clientY, window.innerWidth, window.innerHeight);
      this.splitHud = { x: at.x, y: at.y, text, shown: true };
    },

    hideHud() {
      this.splitHud = { ...this.splitHud, shown: false };
    },

    capture(event) {
      this.$refs.divider?.setPointerCapture?.(event.pointerId);
    },

    splitPointerDown(event) {
      if (event.button !== 0) return;
      const { cx, cy } = this.dividerCentre();
      const zone = splitZone(this.splitReach, alongLine(event.clientX, event.clientY, cx, cy, this.splitAngle));
      if (zone === 'rotate') {
        this.splitHover = 'rotate';
        this.startRotate(event, true);
        return;
      }
      this.capture(event);
      this.splitDrag = 'move';
      splitDragStart = { x: event.clientX, y: event.clientY, splitX: this.splitX, splitY: this.splitY };
    },

    rotatePointerDown(event) {
      if (event.button !== 0) return;
      this.startRotate(event, false);
    },

    startRotate(event, dragOnly) {
      this.capture(event);
      const { cx, cy } = this.dividerCentre();
      rotateEndsCache = splitRotateEnds(this.splitReach);
      rotateDrag = {
        x: event.clientX,
        y: event.clientY,
        cx,
        cy,
        angle: this.splitAngle,
        bearing: Math.atan2(event.clientY - cy, event.clientX - cx),
        moved: false,
        dragOnly,
      };
    },

    splitPointerMove(event) {
      if (rotateDrag) {
        this.rotateMove(event);
        return;
      }
      if (this.splitDrag === 'move' && splitDragStart) {
        const point = movedSplit(splitDragStart.splitX, splitDragStart.splitY,
          event.clientX - splitDragStart.x, event.clientY - splitDragStart.y, this.splitGeom);
        this.splitX = point.x;
        this.splitY = point.y;
        this.showHud(event, `${Math.round(this.splitPercent)}%`);
        return;
      }
      if (!this.splitDrag) {
        const { cx, cy } = this.dividerCentre();
        this.splitHover = splitZone(this.splitReach, alongLine(event.clientX, event.clientY, cx, cy, this.splitAngle));
      }
    },

    rotateMove(event) {
      const drag = rotateDrag;
      if (!drag.moved && Math.hypot(event.clientX - drag.x, event.clientY - drag.y) < ROTATE_SLOP) return;
      drag.moved = true;
      this.splitDrag = 'rotate';
      const bearing = Math.atan2(event.clientY - drag.cy, event.clientX - drag.cx);
      const angle = snapAngle(drag.angle + ((bearing - drag.bearing) * 180) / Math.PI, event.shiftKey);
      this.setSplitAngle(angle);
      this.showHud(event, this.splitAngleText);
    },

    splitPointerUp(event, cancelled) {
      const drag = rotateDrag;
      rotateDrag = null;
      splitDragStart = null;
      if (drag && !drag.moved && !cancelled && !drag.dragOnly) {
        this.rotateSplit(event.shiftKey ? 45 : 90);
      } else if (drag?.moved || this.splitDrag === 'move') {
        this.storeView();
      }
      this.splitDrag = '';
      rotateEndsCache = null;
      this.hideHud();
    },

    // ---- turning and moving the line ------------------------------------------------------

    setSplitAngle(t) {
      this.splitAngle = normalizeAngle(t);
    },

    rotateSplit(step) {
      this.setSplitAngle(nextAngle(this.splitAngle, step));
      this.storeView();
    },

    uprightSplit() {
      this.setSplitAngle(0);
      this.storeView();
    },

    centerSplit() {
      this.splitX = 0.5;
      this.splitY = 0.5;
      this.storeView();
    },

    nudgeSplit(dx, dy) {
      this.splitX = Math.min(1, Math.max(0, this.splitX + dx));
      this.splitY = Math.min(1, Math.max(0, this.splitY + dy));
      this.storeView();
    },

    splitKey(event) {
      const moves = { ArrowLeft: [-NUDGE, 0], ArrowRight: [NUDGE, 0], ArrowUp: [0, -NUDGE], ArrowDown: [0, NUDGE] };
      if (moves[event.key]) this.nudgeSplit(...moves[event.key]);
      else if (keyName(event) === 'R' && !event.ctrlKey && !event.metaKey && !event.altKey) this.rotateSplit(event.shiftKey ? 45 : 90);
      else return;
      event.preventDefault();
      event.stopPropagation();
    },
  };
}

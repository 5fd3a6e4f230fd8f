// qln.js: the client library every card gets before its own main.js.
// It wraps the native names that start with an underscore in friendlier
// ones and adds a few helpers. Everything here is plain script over the
// client's API; a card may ignore it and use the natives directly.
(function (global) {
  'use strict';

  // Copies the settings of `options` onto widget `w`. `children` and
  // `items` are added in order; every other key is set as a property.
  function configure(w, options) {
    if (!options) return w;
    Object.keys(options).forEach(function (key) {
      var value = options[key];
      if (key === 'children') {
        value.forEach(function (child) { w.addChild(child); });
      } else if (key === 'items' && typeof w.addItem === 'function') {
        value.forEach(function (item) { w.addItem(item); });
      } else {
        w[key] = value;
      }
    });
    return w;
  }

  // UI.Board, UI.Label, ...: `new UI.Label({text: 'hi', width: 0})`.
  ['Board', 'Label', 'List', 'Group'].forEach(function (kind) {
    var native = UI['_' + kind];
    if (typeof native !== 'function') return;
    UI[kind] = function (options) { return configure(new native(), options); };
  });
  UI.configure = configure;

  // UI.Button({text: 'Go', onclick: f}): the framed button with a caption.
  // The caption is a label filling the button; it shows `text` and takes the
  // clicks, as script code cannot reach the native button's own.
  if (typeof UI._Button === 'function') {
    UI.Button = function (options) {
      var button = new UI._Button();
      var caption = new UI._Label();
      caption.docking = UI.DOCKING_LEFT | UI.DOCKING_RIGHT | UI.DOCKING_TOP | UI.DOCKING_BOTTOM;
      caption.left = caption.right = 6;
      caption.top = caption.bottom = 4;
      caption.color = '#202020ff';
      caption.bgcolor = '#00000000';
      button.addChild(caption);
      Object.defineProperty(button, 'text', {
        get: function () { return caption.text; },
        set: function (t) { caption.text = t; }
      });
      Object.defineProperty(button, 'onclick', {
        get: function () { return caption.onclick; },
        set: function (f) { caption.onclick = f; }
      });
      button.height = 26;
      return configure(button, options);
    };
  }

  // Sends any value to every user (the sender too) as JSON text.
  Network.sendJSONAll = function (value) {
    Network._sendJSONAll(JSON.stringify(value));
  };

  function parse(text) {
    try {
      return JSON.parse(text);
    } catch (e) {
      return undefined;
    }
  }

  // Network.onReceiveJSON = function (info, data, raw): info is the
  // server's note ({id: sender id, time: ...}), data the sender's value,
  // both parsed (undefined when not JSON); raw.info and raw.data keep the
  // texts as they arrived. Messages are data: nothing here evaluates them.
  var receiver;
  Object.defineProperty(Network, 'onReceiveJSON', {
    get: function () { return receiver; },
    set: function (f) {
      if (typeof f !== 'function') return;
      receiver = f;
      Network._onReceiveJSON = function (infoText, dataText) {
        receiver(parse(infoText), parse(dataText), {info: infoText, data: dataText});
      };
    }
  });

  // The local user's player object, undefined before the server knows it.
  Player.me = function () {
    var id = Account.id();
    return id ? Player.getFromId(id) : undefined;
  };

  // Card.get('key', fallback) and Card.set('key', value) keep JSON values
  // (strings, numbers, booleans, arrays, objects) in the card's storage
  // file across runs.
  Card.get = function (key, fallback) {
    var storage = Card.storage;
    return storage && Object.prototype.hasOwnProperty.call(storage, key) ? storage[key] : fallback;
  };
  Card.set = function (key, value) {
    var storage = Card.storage || {};
    storage[key] = value;
    Card.storage = storage;
  };

  // Runs f once after ms milliseconds; returns a function that cancels it.
  global.later = function (ms, f) {
    var id = Script.setTimeout(f, ms);
    return function () { Script.clearTimeout(id); };
  };
})(this);

/***MetaData***
{
  "name": "chat",
  "author": "Quillane",
  "caption": "Chat: what you type goes to everyone, in a balloon and in the log",
  "icon": "",
  "autorun": true
}
***MetaData***/

// Messages are {type: "chat", text: "..."}; other JSON is left to other
// cards. Texts are shown in labels, which draw them as plain text.
var KEEP_LINES = 300;
var BALLOON_MS = 6000;

var log = new UI.List({docking: UI.DOCKING_TOP | UI.DOCKING_LEFT |
                               UI.DOCKING_RIGHT | UI.DOCKING_BOTTOM,
                       top: 8, left: 8, right: 8, bottom: 8});
Card.board.docking = UI.DOCKING_LEFT | UI.DOCKING_BOTTOM;
Card.board.bottom = 12;
Card.board.width = 220;
Card.board.height = 180;
Card.board.addChild(log);

function addLine(text, color) {
  var line = new UI.Label({text: text, color: color || '#202020ff', bgcolor: '#00000000',
                           docking: UI.DOCKING_LEFT | UI.DOCKING_RIGHT,
                           left: 4, right: 26});
  log.addItem(line);
  lines.push(line);
  while (lines.length > KEEP_LINES) log.removeItem(lines.shift());
  log.scroll_y = 1000000;  // follow the newest line
}
var lines = [];

function nameOf(player) {
  return (player && player.name()) || '?';
}

// Each player's balloon goes after a while unless a newer one replaced it.
var balloons = {};
function showBalloon(player, text) {
  var label = new UI.Label({text: text, width: 160, color: '#000000ff', bgcolor: '#00000000'});
  var id = player.id();
  balloons[id] = label;
  player.setBalloonContent(label);
  Script.setTimeout(function () {
    if (balloons[id] !== label) return;
    delete balloons[id];
    player.setBalloonContent();
  }, BALLOON_MS);
}

// "/name Alice" sets the own name instead of saying it; a new user is "???"
// until then.
var SYSTEM = '#1a4a9aff';
InputBox.onEnter = function (text) {
  text = String(text);
  var rename = /^\/name\s+(\S.*)$/.exec(text);
  if (rename) {
    var name = rename[1].trim();
    Account.updateName(name);
    addLine(Card.translate('You are now {name}', {name: name}), SYSTEM);
    return;
  }
  Network.sendJSONAll({type: 'chat', text: text});
};

Network.onReceiveJSON = function (info, data) {
  if (!info || !data || data.type !== 'chat' || typeof data.text !== 'string') return;
  // Id 0 is nobody's: the server's operator speaks under it.
  if (info.id === '0') {
    addLine(Card.translate('[server] {text}', {text: data.text}), SYSTEM);
    return;
  }
  var player = Player.getFromId(info.id);
  addLine(nameOf(player) + ': ' + data.text);
  if (player) showBalloon(player, data.text);
};

// The names last shown, so that a rename can say who was who.
var known = {};
(Player.all() || []).forEach(function (p) { known[p.id()] = nameOf(p); });

Player.onLogin = function (player) {
  known[player.id()] = nameOf(player);
  addLine(Card.translate('{name} logged in', {name: nameOf(player)}), SYSTEM);
};

Player.onUpdate = function (player) {
  var old = known[player.id()];
  known[player.id()] = nameOf(player);
  if (old !== undefined && old !== nameOf(player)) {
    addLine(Card.translate('{old} is now {name}', {old: old, name: nameOf(player)}), SYSTEM);
  }
};

Player.onLogout = function (player) {
  addLine(Card.translate('{name} logged out', {name: nameOf(player)}), SYSTEM);
};

addLine(Card.translate('Rename: /name NAME'), SYSTEM);

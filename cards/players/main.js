/***MetaData***
{
  "name": "players",
  "author": "Quillane",
  "caption": "Who is logged in",
  "icon": "",
  "autorun": true
}
***MetaData***/

// Below the mini map on the right.
Card.board.docking = UI.DOCKING_TOP | UI.DOCKING_RIGHT;
Card.board.top = 152;
Card.board.right = 12;
Card.board.width = 128;
Card.board.height = 150;

var list = new UI.List({docking: UI.DOCKING_TOP | UI.DOCKING_LEFT |
                                UI.DOCKING_RIGHT | UI.DOCKING_BOTTOM,
                        top: 8, left: 8, right: 8, bottom: 8});
Card.board.addChild(list);
var shown = [];

// The roster marks a player logged in just after telling the cards, and
// logged out just after too: the one arriving or leaving is set right here.
function refresh(arriving, leaving) {
  shown.forEach(function (label) { list.removeItem(label); });
  // Before the world exists there is no roster: Player.all() is undefined.
  var players = (Player.all() || []).filter(function (p) {
    return (!leaving || p.id() !== leaving.id()) && (!arriving || p.id() !== arriving.id());
  });
  if (arriving) players.push(arriving);
  players.sort(function (a, b) { return a.id() - b.id(); });
  shown = players.map(function (p) {
    var label = new UI.Label({text: p.name(), color: '#202020ff', bgcolor: '#00000000',
                              docking: UI.DOCKING_LEFT | UI.DOCKING_RIGHT,
                              left: 4, right: 26});
    list.addItem(label);
    return label;
  });
}

Player.onLogin = function (player) { refresh(player, null); };
Player.onLogout = function (player) { refresh(null, player); };
refresh();

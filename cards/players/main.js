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

function refresh() {
  shown.forEach(function (label) { list.removeItem(label); });
  // Before the world exists there is no roster: Player.all() is undefined.
  shown = (Player.all() || []).map(function (p) {
    // A long name is cut with "…": one line per player.
    var label = new UI.Label({text: p.name(), color: '#202020ff', bgcolor: '#00000000',
                              ellipsis: true, docking: UI.DOCKING_LEFT | UI.DOCKING_RIGHT,
                              left: 4, right: 26});
    list.addItem(label);
    return label;
  });
}

// The roster has already marked the player when it tells the cards.
Player.onLogin = refresh;
Player.onLogout = refresh;
Player.onUpdate = refresh;
refresh();

/***MetaData***
{
  "name": "motions",
  "author": "Quillane",
  "caption": "F1 to F4 play the motions",
  "icon": "",
  "autorun": true
}
***MetaData***/

// The key, the motion's name and what the reminder calls it.
var keys = [['F1', 'stand', Card.translate('stand')], ['F2', 'walk', Card.translate('walk')],
            ['F3', 'run', Card.translate('run')], ['F4', 'wave', Card.translate('wave')]];

keys.forEach(function (entry) {
  FunctionKey[entry[0]] = function () { Player.playMotion(entry[1]); };
});

// A small reminder at the top left.
Card.board.width = 140;
Card.board.height = 100;
Card.board.addChild(new UI.Label({
  text: keys.map(function (entry) {
    return entry[0] + ': ' + entry[2];
  }).join('\n'),
  width: 116, color: '#202020ff', bgcolor: '#00000000'}));

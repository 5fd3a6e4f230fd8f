// The process-wide "UmePlus P Gothic" font of size 15 (anti-aliased), made
// on first use and shared by the labels, the input fields and the name tips.
#pragma once

int SharedFont15();

// A tiny script for the start-up benchmark.
var total = 0;
for (var i = 0; i < 100; i++)
    total += i;
print(total);

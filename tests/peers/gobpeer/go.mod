module tq/peers/gobpeer

go 1.19

module tq/peers/gotext

go 1.19

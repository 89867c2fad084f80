module tq/peers/flagtext

go 1.19

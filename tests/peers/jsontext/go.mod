module tq/peers/jsontext

go 1.19
